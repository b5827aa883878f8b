#!/usr/bin/env bash
# Runs a program held to the sandbox that a systemd service unit gives its
# processes, read from the unit file itself, where systemd is not process 1
# (the test machines): the tests start the helper daemon through this, so a
# right the unit takes away that the daemon needs fails a test.
#
#   unitJail.sh UNIT_FILE [OPTIONS] -- PROGRAM ARGS...     (root)
#     --at UNIT_PATH=HOST_PATH  the test's own folder or file in the place of
#                               one of the unit's writable paths (a
#                               StateDirectory=, LogsDirectory=, RuntimeDirectory=
#                               or ReadWritePaths= entry, as the unit writes it);
#                               any other path is refused
#     --see PATH                a file or folder of the test's that the unit
#                               hides (below /tmp or /home), shown read-only at
#                               its own place: the program itself, when the
#                               test installed it there
#     --filter PROGRAM          zv-unit-seccomp, which installs the system-call
#                               filters (SystemCallFilter= and the like)
#     --sanitizer               the program is a sanitizer build: its leak check
#                               stops the threads with ptrace(), which the unit's
#                               filter refuses; that one call is let through (the
#                               installed daemon is never such a build)
#   unitJail.sh UNIT_FILE --print
#     prints what it applies, one "what: value" a line
#   unitJail.sh UNIT_FILE --check PID
#     exit 0 when the running process PID is held to the unit (its capability
#     bounding set, no new privileges, a system-call filter, a mount namespace
#     of its own); else says what differs, exit 1
#
# A StateDirectory=, LogsDirectory=, RuntimeDirectory= or CacheDirectory= folder
# that does not exist is made (empty, 0755), as systemd makes it.
# The program keeps this process's id (socket activation's LISTEN_PID holds):
# the set-up runs here and ends in exec. Applied as systemd applies them:
# User= (root only), SupplementaryGroups= (a group the system lacks is added to
# the jail's own copy of /etc/group, as the installers add it),
# CapabilityBoundingSet=, AmbientCapabilities=, NoNewPrivileges=, UMask=,
# LimitNOFILE= (at most the hard limit the caller has); a mount namespace
# (PrivateMounts=) with ProtectSystem=, the writable paths, ReadOnlyPaths=,
# InaccessiblePaths=, PrivateTmp=, ProtectHome=, a /dev of the pseudo devices
# and the DeviceAllow= nodes only (PrivateDevices=, DevicePolicy=),
# ProtectKernelTunables=, ProtectKernelModules=, ProtectKernelLogs=,
# ProtectControlGroups=, ProtectProc=, ProcSubset=; a host name namespace
# (ProtectHostname=); and through zv-unit-seccomp the system-call directives.
# A [Service] directive it does not know stops it (exit 2), so that no unit
# holds a right under systemd that it does not hold here.
set -euo pipefail
die() { echo "unitJail.sh: $*" >&2; exit 2; }

ARGS=("$@")
SELF="$(realpath "${BASH_SOURCE[0]}")"
UNIT="${1:?usage: unitJail.sh UNIT_FILE [--at UNIT_PATH=HOST_PATH]... [--see PATH]... [--filter PROGRAM] -- PROGRAM ARGS...}"
shift
[ -f "$UNIT" ] || die "no unit file $UNIT"

# Directives that say how the service runs, not what it may do.
NOT_LIMITS=" Type ExecStart ExecStartPre ExecStartPost ExecStop ExecReload Restart RestartSec RemainAfterExit
  TimeoutStartSec TimeoutStopSec RuntimeDirectoryMode RuntimeDirectoryPreserve StateDirectoryMode
  LogsDirectoryMode KillMode KillSignal SuccessExitStatus "
# Directives zv-unit-seccomp applies (some have a part here too).
SECCOMP_KEYS=" SystemCallFilter SystemCallErrorNumber SystemCallArchitectures RestrictAddressFamilies
  MemoryDenyWriteExecute RestrictNamespaces RestrictRealtime RestrictSUIDSGID LockPersonality ProtectClock
  ProtectHostname ProtectKernelModules ProtectKernelLogs PrivateDevices "
HERE_KEYS=" ProtectSystem ReadWritePaths ReadOnlyPaths InaccessiblePaths StateDirectory LogsDirectory
  RuntimeDirectory CacheDirectory PrivateTmp ProtectHome PrivateDevices DevicePolicy DeviceAllow
  ProtectKernelTunables ProtectKernelModules ProtectKernelLogs ProtectControlGroups ProtectProc ProcSubset
  PrivateMounts ProtectHostname ProtectClock User SupplementaryGroups CapabilityBoundingSet
  AmbientCapabilities NoNewPrivileges UMask LimitNOFILE "
has() { [[ "$1" == *[[:space:]]"$2"[[:space:]]* ]]; }

# The [Service] section as KEY=VALUE lines, in order (comments, blank lines
# and continued lines as systemd reads them).
service_lines() {
  awk '
    function flush() { if (line != "") { print line }; line = "" }
    /^[ \t]*\[/ { flush(); cont = 0; inside = ($0 ~ /^[ \t]*\[Service\][ \t]*$/); next }
    !inside { next }
    cont { sub(/^[ \t]+/, " "); line = line $0; cont = 0
           if (line ~ /\\$/) { sub(/\\$/, "", line); cont = 1 } else { flush() }; next }
    /^[ \t]*([#;].*)?$/ { next }
    { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t]*=[ \t]*/, "=", line); sub(/[ \t]+$/, "", line)
      if (line ~ /\\$/) { sub(/\\$/, "", line); cont = 1 } else { flush() } }
    END { flush() }' "$UNIT"
}

ALL_CAPS="$(setpriv --list-caps | tr '\n' ' ')"
lower_cap() { local c="${1#CAP_}"; c="${c#cap_}"; tr '[:upper:]' '[:lower:]' <<<"$c"; }
declare -A CAPS=() AMBIENT=()
caps_set=0
declare -A ONE=()       # the last value of a single-valued directive
declare -A MADE=()      # the folders systemd makes at the start (StateDirectory= and the like)
declare -a SECCOMP=()   # the system-call directives, as written
declare -a WRITABLE=() READONLY=() HIDDEN=() DEVICES=() GROUPS_WANTED=()
while IFS= read -r line; do
  key="${line%%=*}"
  value="${line#*=}"
  known=0
  has "$NOT_LIMITS" "$key" && known=1
  if has "$SECCOMP_KEYS" "$key"; then SECCOMP+=("$key=$value"); known=1; fi
  if has "$HERE_KEYS" "$key"; then
    known=1
    case "$key" in
      StateDirectory | LogsDirectory | RuntimeDirectory | CacheDirectory)
        case "$key" in
          StateDirectory) base=/var/lib ;; LogsDirectory) base=/var/log ;;
          RuntimeDirectory) base=/run ;; *) base=/var/cache ;;
        esac
        for d in $value; do WRITABLE+=("$base/$d"); MADE["$base/$d"]=1; done
        ;;
      ReadWritePaths) [ -n "$value" ] || WRITABLE=(); for d in $value; do WRITABLE+=("$d"); done ;;
      ReadOnlyPaths) [ -n "$value" ] || READONLY=(); for d in $value; do READONLY+=("$d"); done ;;
      InaccessiblePaths) [ -n "$value" ] || HIDDEN=(); for d in $value; do HIDDEN+=("$d"); done ;;
      DeviceAllow) if [ -z "$value" ]; then DEVICES=(); else DEVICES+=("$value"); fi ;;
      SupplementaryGroups) [ -n "$value" ] || GROUPS_WANTED=(); for g in $value; do GROUPS_WANTED+=("$g"); done ;;
      CapabilityBoundingSet)
        # Lines add up (OR), "~" lines take away (AND); "" is none, "~" all.
        if [ -z "$value" ]; then
          CAPS=(); caps_set=1
        elif [[ "$value" == "~"* ]]; then
          if [ "$caps_set" = 0 ] || [ "$value" = "~" ]; then
            CAPS=(); for c in $ALL_CAPS; do CAPS[$c]=1; done; caps_set=1
          fi
          for c in ${value#\~}; do unset "CAPS[$(lower_cap "$c")]"; done
        else
          [ "$caps_set" = 1 ] || CAPS=()
          caps_set=1
          for c in $value; do
            c="$(lower_cap "$c")"
            has " $ALL_CAPS " "$c" || die "CapabilityBoundingSet=: unknown capability $c"
            CAPS[$c]=1
          done
        fi
        ;;
      AmbientCapabilities)
        if [ -z "$value" ]; then AMBIENT=(); else for c in $value; do AMBIENT[$(lower_cap "$c")]=1; done; fi
        ;;
      *) ONE[$key]="$value" ;;
    esac
  fi
  [ "$known" = 1 ] || die "does not know how to hold a program to $key= ($UNIT); teach it, or take the directive out"
done < <(service_lines)

flag() {
  case "${ONE[$1]:-no}" in
    yes | true | on | 1) return 0 ;;
    no | false | off | 0) return 1 ;;
    *) die "$1=${ONE[$1]} is not a boolean" ;;
  esac
}
[ "${ONE[User]:-root}" = root ] || die "User=${ONE[User]}: only services that run as root are held here"

# No CapabilityBoundingSet= keeps every capability, as under systemd; these
# settings take away what they imply.
if [ "$caps_set" = 0 ]; then for c in $ALL_CAPS; do CAPS[$c]=1; done; fi
flag ProtectKernelModules && unset "CAPS[sys_module]"
flag ProtectKernelLogs && unset "CAPS[syslog]"
flag ProtectClock && unset "CAPS[sys_time]" "CAPS[wake_alarm]"
flag PrivateDevices && unset "CAPS[mknod]" "CAPS[sys_rawio]"
bounding="$(printf '%s\n' "${!CAPS[@]}" | sort | tr '\n' ' ')"
bounding="${bounding% }"
ambient="$(printf '%s\n' "${!AMBIENT[@]}" | sort | tr '\n' ' ')"
ambient="${ambient% }"
DEVICE_POLICY="${ONE[DevicePolicy]:-auto}"
flag PrivateDevices && DEVICE_POLICY=closed
private_dev=0
{ [ "$DEVICE_POLICY" != auto ] || [ "${#DEVICES[@]}" -gt 0 ]; } && private_dev=1
[ "$DEVICE_POLICY" = auto ] || [ "$DEVICE_POLICY" = closed ] || [ "$DEVICE_POLICY" = strict ] ||
  die "DevicePolicy=$DEVICE_POLICY is not auto, closed or strict"

print_plan() {
  echo "user: root"
  echo "supplementary groups: ${GROUPS_WANTED[*]:-}"
  echo "capability bounding set: $bounding"
  echo "ambient capabilities: $ambient"
  echo "no new privileges: $(flag NoNewPrivileges && echo yes || echo no)"
  echo "umask: ${ONE[UMask]:-0022}"
  echo "open files: ${ONE[LimitNOFILE]:-unchanged}"
  echo "file system read-only: ${ONE[ProtectSystem]:-no}"
  echo "writable: ${WRITABLE[*]:-}"
  echo "read-only: ${READONLY[*]:-}"
  echo "inaccessible: ${HIDDEN[*]:-}"
  echo "private tmp: $(flag PrivateTmp && echo yes || echo no)"
  echo "home: ${ONE[ProtectHome]:-no}"
  echo "devices: $([ "$private_dev" = 1 ] && echo "$DEVICE_POLICY ${DEVICES[*]:-}" || echo all)"
  echo "proc: ${ONE[ProtectProc]:-default} ${ONE[ProcSubset]:-all}"
  echo "kernel: $(flag ProtectKernelTunables && echo tunables-read-only) $(flag ProtectKernelModules && echo modules-hidden) $(flag ProtectKernelLogs && echo logs-hidden) $(flag ProtectControlGroups && echo cgroups-read-only)"
  echo "host name namespace: $(flag ProtectHostname && echo yes || echo no)"
  local d
  for d in "${SECCOMP[@]}"; do echo "system calls: $d"; done
}

# The bounding set as /proc/PID/status shows it (capability N is bit N; setpriv
# lists them in that order).
bounding_mask() {
  local n=0 mask=0 c
  for c in $ALL_CAPS; do
    [ -z "${CAPS[$c]+set}" ] || mask=$((mask | (1 << n)))
    n=$((n + 1))
  done
  printf '%016x\n' "$mask"
}

check_process() {
  local pid=$1 wrong=() field
  field() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$pid/status"; }
  [ -r "/proc/$pid/status" ] || { echo "unitJail.sh: no process $pid" >&2; exit 1; }
  [ "$(field CapBnd)" = "$(bounding_mask)" ] || wrong+=("bounding set $(field CapBnd), the unit's $(bounding_mask)")
  [ "$(field NoNewPrivs)" = "$(flag NoNewPrivileges && echo 1 || echo 0)" ] || wrong+=("no new privileges $(field NoNewPrivs)")
  [ "${#SECCOMP[@]}" -eq 0 ] || [ "$(field Seccomp)" = 2 ] || wrong+=("no system-call filter (Seccomp $(field Seccomp))")
  [ "$(readlink "/proc/$pid/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] || wrong+=("the caller's mount namespace")
  [ "${#wrong[@]}" -eq 0 ] && return 0
  printf 'unitJail.sh: process %s is not held to %s: %s\n' "$pid" "$UNIT" "$(printf '%s; ' "${wrong[@]}")" >&2
  exit 1
}

declare -a AT=() SEE=()
FILTER=""
while [ $# -gt 0 ]; do
  case "$1" in
    --print) print_plan; exit 0 ;;
    --check) check_process "${2:?--check PID}"; exit 0 ;;
    --at) AT+=("${2:?--at UNIT_PATH=HOST_PATH}"); shift 2 ;;
    --see) SEE+=("${2:?--see PATH}"); shift 2 ;;
    --filter) FILTER="${2:?--filter PROGRAM}"; shift 2 ;;
    --sanitizer) [ "${#SECCOMP[@]}" -eq 0 ] || SECCOMP+=("SystemCallFilter=ptrace"); shift ;;
    --) shift; break ;;
    *) die "unknown option $1" ;;
  esac
done
[ $# -gt 0 ] || die "no program to run"
[ "$(id -u)" -eq 0 ] || die "needs root (a mount namespace, the capability bounding set)"
if [ "${#SECCOMP[@]}" -gt 0 ]; then
  [ -x "$FILTER" ] || die "the unit filters system calls and zv-unit-seccomp is not at '${FILTER}' (libseccomp-dev: ./pondrake deps)"
  # The filters go in after the capabilities are gone, which needs this;
  # systemd implies it there too.
  flag NoNewPrivileges || die "system-call directives without NoNewPrivileges=yes are not held here"
fi

# Into a mount namespace of our own (and a host name one): the same process,
# so that the program keeps its id.
if [ "${ZV_UNIT_JAIL_INSIDE:-}" != "$$" ]; then
  ns=(--mount --propagation private)
  flag ProtectHostname && ns+=(--uts)
  export ZV_UNIT_JAIL_INSIDE=$$
  exec unshare "${ns[@]}" -- "$BASH" "$SELF" "${ARGS[@]}"
fi
unset ZV_UNIT_JAIL_INSIDE

# ---- inside the namespace --------------------------------------------------
declare -A MAPPED=()
for m in "${AT[@]}"; do
  [[ "$m" == /*=/* ]] || die "--at $m: not UNIT_PATH=HOST_PATH"
  MAPPED[${m%%=*}]="${m#*=}"
done
declare -a KEEP_RW=()   # mount points that stay writable
for w in "${WRITABLE[@]}"; do
  optional=0
  [[ "$w" == -* ]] && { optional=1; w="${w#-}"; }
  if [ -n "${MAPPED[$w]+set}" ]; then
    source="${MAPPED[$w]}"
    unset "MAPPED[$w]"
    [ -e "$source" ] || die "--at $w=$source: no such file or folder"
  elif [ -e "$w" ]; then
    source="$w"
  elif [ "$optional" = 1 ]; then
    continue
  else
    die "the unit's writable path $w does not exist here; give the test's own with --at $w=PATH"
  fi
  # systemd makes these at the service's start; so does the jail, as the
  # place the test's folder is shown in.
  [ -e "$w" ] || [ -z "${MADE[$w]+set}" ] || install -d -m 0755 "$w"
  # Links are followed, as systemd follows them.
  target="$(realpath -e "$w" 2>/dev/null)" || die "the unit's writable path $w does not exist here to bind onto"
  # With what is mounted below it, as the service sees the path itself.
  mount --rbind "$source" "$target"
  KEEP_RW+=("$target")
done
[ "${#MAPPED[@]}" -eq 0 ] || die "--at ${!MAPPED[*]}: not writable under $UNIT"

# What the unit hides but the test needs to show, held open before it is covered.
declare -a SEE_FD=()
for p in "${SEE[@]}"; do
  p="$(realpath -e "$p")" || die "--see $p: no such file or folder"
  exec {fd}<"$p"
  SEE_FD+=("$fd:$p")
done

# A scratch file system for the nodes and files the jail makes.
S="$(mktemp -d /tmp/.zvjail.XXXXXX)"
trap 'umount -l "$S" 2>/dev/null; rmdir "$S" 2>/dev/null' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$S"
mkdir "$S/dev" "$S/files"
install -d -m 0000 "$S/files/inaccessible-dir"
: >"$S/files/inaccessible-file"
chmod 0000 "$S/files/inaccessible-file"
hide() {
  local p
  p="$(realpath -e "$1" 2>/dev/null)" || return 0
  if [ -d "$p" ]; then
    mount --bind "$S/files/inaccessible-dir" "$p"
  else
    mount --bind "$S/files/inaccessible-file" "$p"
  fi
  mount -o remount,bind,ro "$p"
}

# The groups the installers create.
missing=()
for g in "${GROUPS_WANTED[@]}"; do getent group "$g" >/dev/null || missing+=("$g"); done
if [ "${#missing[@]}" -gt 0 ]; then
  cp /etc/group "$S/files/group"
  gid=999
  for g in "${missing[@]}"; do
    while getent group "$gid" >/dev/null || grep -q "^[^:]*:[^:]*:$gid:" "$S/files/group"; do gid=$((gid - 1)); done
    echo "$g:x:$gid:" >>"$S/files/group"
  done
  chmod 0644 "$S/files/group"
  mount --bind "$S/files/group" /etc/group
fi

# /dev: the pseudo devices the policy allows, the DeviceAllow= nodes, and what
# is no device (links, the log socket, shared memory).
if [ "$private_dev" = 1 ]; then
  mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$S/dev"
  node() {
    local path="$1" inside
    [ -e "$path" ] || return 0
    inside="$S/dev/${path#/dev/}"
    mkdir -p "$(dirname "$inside")"
    : >"$inside"
    mount --bind "$path" "$inside"
  }
  if [ "$DEVICE_POLICY" = closed ]; then
    for d in null zero full random urandom; do node "/dev/$d"; done
  fi
  if flag PrivateDevices; then
    node /dev/tty
    mkdir -p "$S/dev/pts"
    mount --bind /dev/pts "$S/dev/pts"
    ln -s pts/ptmx "$S/dev/ptmx"
  fi
  for entry in "${DEVICES[@]}"; do
    path="${entry%% *}"
    case "$path" in
      /dev/*) node "$path" ;;
      char-* | block-*) ;;  # a class: its nodes are not made here (the pseudo devices cover what the daemon opens)
      *) die "DeviceAllow=$entry: not a /dev path or a class" ;;
    esac
  done
  ln -s /proc/self/fd "$S/dev/fd"
  ln -s /proc/self/fd/0 "$S/dev/stdin"
  ln -s /proc/self/fd/1 "$S/dev/stdout"
  ln -s /proc/self/fd/2 "$S/dev/stderr"
  if [ -L /dev/log ]; then
    ln -s "$(readlink /dev/log)" "$S/dev/log"
  elif [ -S /dev/log ]; then
    : >"$S/dev/log"
    mount --bind /dev/log "$S/dev/log"
  fi
  mkdir "$S/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$S/dev/shm"
  mount -o remount,bind,ro "$S/dev"
  mount --move "$S/dev" /dev
fi

# /proc: a new instance for ProtectProc= and ProcSubset=.
proc_options=nosuid,nodev,noexec
case "${ONE[ProtectProc]:-default}" in
  default) ;;
  invisible | noaccess | ptraceable) proc_options+=",hidepid=${ONE[ProtectProc]}" ;;
  *) die "ProtectProc=${ONE[ProtectProc]} unknown" ;;
esac
case "${ONE[ProcSubset]:-all}" in
  all) ;;
  pid) proc_options+=",subset=pid" ;;
  *) die "ProcSubset=${ONE[ProcSubset]} unknown" ;;
esac
[ "$proc_options" = nosuid,nodev,noexec ] || mount -t proc -o "$proc_options" proc /proc

for p in "${READONLY[@]}"; do
  p="${p#-}"
  [ -e "$p" ] || continue
  mount --bind "$p" "$p"
  mount -o remount,bind,ro "$p"
done
for p in "${HIDDEN[@]}"; do hide "${p#-}"; done
case "${ONE[ProtectHome]:-no}" in
  no | false) ;;
  yes | true) for p in /home /root /run/user; do hide "$p"; done ;;
  read-only) for p in /home /root /run/user; do [ -e "$p" ] && mount --bind "$p" "$p" && mount -o remount,bind,ro "$p"; done ;;
  tmpfs) for p in /home /root /run/user; do [ -d "$p" ] && mount -t tmpfs -o mode=0755,ro tmpfs "$p"; done ;;
  *) die "ProtectHome=${ONE[ProtectHome]} unknown" ;;
esac
if flag ProtectKernelModules; then hide /usr/lib/modules; hide /lib/modules; fi
if flag ProtectKernelLogs; then hide /proc/kmsg; fi

umount -l "$S"
rmdir "$S"
trap - EXIT

if flag PrivateTmp; then
  for p in /tmp /var/tmp; do
    [ -d "$p" ] && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$p"
  done
  KEEP_RW+=(/tmp /var/tmp)
fi
for entry in "${SEE_FD[@]}"; do
  fd="${entry%%:*}" p="${entry#*:}"
  if [ -d "/proc/self/fd/$fd" ]; then mkdir -p "$p"; else mkdir -p "$(dirname "$p")"; : >"$p"; fi
  mount --no-canonicalize --bind "/proc/self/fd/$fd" "$p"
  mount -o remount,bind,ro "$p"
  exec {fd}<&-
done

# Everything else read-only: every mount but the writable ones, and the API
# file systems (/dev, /proc, /sys) only as the settings for them say.
under() {
  local p="$1" root
  shift
  for root in "$@"; do
    [ "$p" = "$root" ] || [[ "$p" == "${root%/}/"* ]] && return 0
  done
  return 1
}
read_only_below() {
  local mp
  while read -r mp; do
    under "$mp" "$@" || continue
    under "$mp" "${KEEP_RW[@]}" && continue
    mount -o remount,bind,ro "$mp" 2>/dev/null || true
  done < <(awk '{ print $5 }' /proc/self/mountinfo | while read -r m; do printf '%b\n' "$m"; done | sort -u)
}
# Whether a mount is out of reach: gone since the list was read (another
# test's network namespace, deleted meanwhile), or under one mounted later on
# a folder above it (the caller's /etc/netns under an /etc of its own).
# Nothing can be written there.
out_of_reach() {
  awk -v mp="$1" '{ m = $5; gsub(/\\040/, " ", m) }
    m == mp { seen = 1; next }
    seen && index(mp "/", (m == "/" ? "" : m) "/") == 1 { found = 1 }
    END { exit !(found || !seen) }' /proc/self/mountinfo
}
case "${ONE[ProtectSystem]:-no}" in
  no | false) ;;
  yes | true) read_only_below /usr /boot /efi ;;
  full) read_only_below /usr /boot /efi /etc ;;
  strict)
    while read -r mp; do
      under "$mp" /dev /proc /sys && continue
      under "$mp" "${KEEP_RW[@]}" && continue
      mount -o remount,bind,ro "$mp" 2>/dev/null || out_of_reach "$mp" || die "cannot make $mp read-only"
    done < <(awk '{ print $5 }' /proc/self/mountinfo | while read -r m; do printf '%b\n' "$m"; done | sort -u)
    ;;
  *) die "ProtectSystem=${ONE[ProtectSystem]} unknown" ;;
esac
if flag ProtectKernelTunables; then
  read_only_below /sys
  for p in /proc/sys /proc/sysrq-trigger /proc/irq /proc/bus /proc/fs /proc/acpi /proc/scsi /proc/latency_stats \
    /proc/timer_list /proc/mtrr /proc/asound /proc/apm; do
    [ -e "$p" ] && mount --bind "$p" "$p" && mount -o remount,bind,ro "$p"
  done
  hide /proc/kallsyms
  hide /proc/kcore
fi
flag ProtectControlGroups && read_only_below /sys/fs/cgroup

umask "${ONE[UMask]:-0022}"
if [ -n "${ONE[LimitNOFILE]:-}" ]; then
  limit="${ONE[LimitNOFILE]##*:}"
  [ "$limit" != infinity ] || limit=unlimited
  hard="$(ulimit -Hn)"
  # A hard limit above the caller's needs CAP_SYS_RESOURCE, which a test
  # machine may lack: the lower one holds then.
  if [ "$limit" = unlimited ] || { [ "$hard" != unlimited ] && [ "$limit" -gt "$hard" ]; }; then limit="$hard"; fi
  ulimit -n "$limit"
fi

priv=(--bounding-set "-all${bounding:+,+${bounding// /,+}}" --inh-caps "-all${ambient:+,+${ambient// /,+}}")
[ -z "$ambient" ] || priv+=(--ambient-caps "+${ambient// /,+}")
flag NoNewPrivileges && priv+=(--no-new-privs)
if [ "${#GROUPS_WANTED[@]}" -gt 0 ]; then
  priv+=(--groups "$(IFS=,; echo "${GROUPS_WANTED[*]}")")
else
  priv+=(--clear-groups)
fi
if [ "${#SECCOMP[@]}" -gt 0 ]; then
  exec setpriv "${priv[@]}" -- "$FILTER" "${SECCOMP[@]}" -- "$@"
fi
exec setpriv "${priv[@]}" -- "$@"
