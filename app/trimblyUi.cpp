// Anchors the widget library while it has no screen of its own yet.
namespace trimbly {
int uiLibraryAnchor() {
    return 0;
}
}  // namespace trimbly
