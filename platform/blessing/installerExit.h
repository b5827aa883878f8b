#pragma once

// The exit statuses of the helper installer, and the two of pkexec that an
// installer run through it can end with. The app maps them onto its install
// results; keep the numbers, the app relies on them.
namespace zvproxy::blessing {

enum InstallerExit : int {
    kInstalled = 0,
    kUsage = 1,
    // The caller is not root, or a non-root caller passed an option.
    kNotAuthorised = 2,
    // The daemon file is missing, not a regular file, or its SHA-256 is not
    // the one recorded when the app was built. Nothing was installed.
    kBadFile = 3,
    // A unit of the daemon is masked (or could not be enabled): nothing was
    // installed; the user has to unmask it.
    kUnitsDisabled = 4,
    // A step failed (a write, a rename, a system command).
    kFailed = 5,
    // pkexec: the user dismissed the authentication dialog.
    kPkexecDismissed = 126,
    // pkexec: not authorised, or the authentication failed.
    kPkexecNotAuthorised = 127,
};

// The polkit action the installer runs under (see the .policy file).
inline constexpr const char* kInstallerAction = "com.vorel.Pondrake.helper.install";
inline constexpr const char* kInstallerName = "pondrake-helper-installer";
// Where the installer is installed. pkexec matches the path it is given, as
// given, against the action's exec.path: the app, the install script and the
// .policy file name this one path.
inline constexpr const char* kInstallerPath = "/usr/lib/trimbly/pondrake-helper-installer";

}  // namespace zvproxy::blessing
