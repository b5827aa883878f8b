"""A cycle in a dependency graph ({node: [nodes it depends on]}), for the layering checks."""


def find_cycle(graph):
    """Returns one cycle as a list of nodes that ends where it starts, or None. Nodes are walked in
    sorted order, so the same graph always names the same cycle."""
    state, stack = {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None
