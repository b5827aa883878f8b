// The helper install through pkexec and a real polkitd, as a user who is not
// root (nobody) meets it: the app runs pkexec with its one installer path, and
// polkit picks the app's own action because its exec.path names that path.
//
// The test runs in a mount namespace of its own (privateMounts.sh): /etc and
// /usr are overlays whose changes land in a temporary directory, /run is a
// fresh tmpfs (a private system bus, and no systemd for the installer to
// touch). The helper's files are put in place by the build's own install
// rules, a rule file grants or denies the action to nobody, and dbus-daemon
// and polkitd run there for the test only.
#include <sys/mount.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <cstdlib>

#include "platform/blessing/installerExit.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "tests/app/helper/helperRig.h"

namespace {

using namespace helper_rig;

const char* const kAction = zvproxy::blessing::kInstallerAction;

// privateMounts.sh names the namespace it left.
bool inOwnMountNamespace() {
    const char* outer = getenv("ZV_OUTER_MOUNT_NS");
    struct stat self {};
    return outer != nullptr && *outer != '\0' && stat("/proc/self/ns/mnt", &self) == 0 &&
           std::to_string(self.st_ino) != outer;
}

// Starts argv with its output (both streams) appended to log.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PkexecRoute : public HelperRig {
  protected:
    void SetUp() override {
        HelperRig::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char* tool :
             {"/usr/lib/polkit-1/polkitd", "/usr/bin/pkexec", "/usr/bin/dbus-daemon", "/usr/bin/setpriv"}) {
            if (access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " missing (Debian packages polkitd, pkexec, dbus-daemon, util-linux)";
            }
        }
        // Never lay anything over the machine's own /etc, /usr or /run.
        ASSERT_TRUE(inOwnMountNamespace()) << "not in a mount namespace of its own (privateMounts.sh)";
        layers = root + "/layers";
        std::filesystem::create_directories(layers);
        ASSERT_EQ(mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        for (const char* dir : {"etc", "usr"}) {
            const std::string upper = layers + "/" + dir + ".upper";
            const std::string work = layers + "/" + dir + ".work";
            std::filesystem::create_directories(upper);
            std::filesystem::create_directories(work);
            const std::string options =
                "lowerdir=/" + std::string(dir) + ",upperdir=" + upper + ",workdir=" + work;
            ASSERT_EQ(mount("overlay", (std::string("/") + dir).c_str(), "overlay", 0, options.c_str()), 0)
                << dir << ": " << strerror(errno);
        }
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        std::filesystem::create_directories("/run/dbus");

        // The helper's files where the app's install rules put them.
        const std::string install =
            "cmake --install " ZV_BUILD_DIR " --component helper >" + root + "/install.log 2>&1";
        ASSERT_EQ(run(install), 0) << readAll(root + "/install.log");

        // The app's settings as shipped for the installer: its path and the
        // carried copy next to it are the defaults; nobody can not pass --root,
        // so the install goes to the (overlaid) system places.
        AppSettings& settings = AppSettings::shared();
        settings.remove("kHelperInstallerPath");
        settings.remove("kHelperBundledPath");
        settings.remove("kHelperInstallRoot");
        settings.remove("kHelperInstalledPath");
        settings.setValue("kHelperInstallElevation", "pkexec");
        // pkexec as nobody, with the clean environment of a desktop session.
        const std::string asNobody = root + "/pkexec-as-nobody";
        {
            std::ofstream(asNobody) << "#!/bin/sh\nexec /usr/bin/env -i PATH=/usr/bin:/bin SHELL=/bin/sh "
                                       "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                                       "/usr/bin/pkexec \"$@\" </dev/null\n";
        }
        chmod(asNobody.c_str(), 0755);
        settings.setValue("kHelperPkexecPath", QString::fromStdString(asNobody));
        installedPath = "/usr/local/libexec/com.vorel.Pondrake.helper";
        installedLayer = layers + "/usr.upper/local/libexec/com.vorel.Pondrake.helper";
    }
    void TearDown() override {
        stop(agent);
        stop(polkitd);
        stop(bus);
        killDaemon();
        if (!layers.empty()) {
            // The layers live below the rig's directory, which goes next.
            for (const char* mounted : {"/run", "/usr", "/etc"}) {
                umount2(mounted, MNT_DETACH);
            }
            umount2(layers.c_str(), MNT_DETACH);
        }
        HelperRig::TearDown();
    }

    // The private system bus and polkitd with a rule for nobody and the app's
    // action: verdict is the rule's answer ("YES", "NO", or "AUTH_ADMIN" for
    // root's password through an authentication agent).
    void startPolkit(const std::string& verdict) {
        std::filesystem::create_directories("/etc/polkit-1/rules.d");
        std::ofstream("/etc/polkit-1/rules.d/10-pondrake-test.rules")
            << "polkit.addAdminRule(function(action, subject) { return [\"unix-user:0\"]; });\n"
            << "polkit.addRule(function(action, subject) {\n"
            << "  polkit.log(\"pondrake-test action=\" + action.id + \" user=\" + subject.user);\n"
            << "  if (action.id == \"" << kAction << "\" && subject.user == \"nobody\") {\n"
            << "    return polkit.Result." << verdict << ";\n"
            << "  }\n"
            << "});\n";
        const std::string config = root + "/system-bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type>"
               "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        bus = spawnLogged({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"},
                          root + "/bus.log");
        ASSERT_TRUE(spinUntil([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }, 10000))
            << readAll(root + "/bus.log");
        polkitLog = root + "/polkitd.log";
        polkitd = spawnLogged({"/usr/lib/polkit-1/polkitd"}, polkitLog);
        ASSERT_TRUE(spinUntil([&] { return count(readAll(polkitLog), "Acquired the name") == 1; }, 15000))
            << readAll(polkitLog);
    }

    std::string layers, installedLayer, polkitLog;
    pid_t bus = -1;
    pid_t agent = -1;
    pid_t polkitd = -1;
};

// The shipped action names the path the app runs, and the build installs the
// installer there.
TEST_F(PkexecRoute, TheActionNamesTheInstalledInstaller) {
    const std::string policy = readAll("/usr/share/polkit-1/actions/" + std::string(kAction) + ".policy");
    EXPECT_NE(policy.find("<action id=\"" + std::string(kAction) + "\">"), std::string::npos);
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                          std::string(zvproxy::blessing::kInstallerPath) + "</annotate>"),
              std::string::npos)
        << policy;
    EXPECT_EQ(access(zvproxy::blessing::kInstallerPath, X_OK), 0);
    EXPECT_EQ(readAll(zvproxy::blessing::kInstallerPath), readAll(HELPER_INSTALLER));
}

// Granted: pkexec runs the installer as root for nobody under the app's
// action; the daemon copy lands in the system place (the overlay's layer) and
// the check that follows finds the daemon current.
TEST_F(PkexecRoute, AGrantInstallsAndTheCheckConnects) {
    startPolkit("YES");
    launchDaemon();
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    QSignalSpy installs(&manager, &PrivilegedHelperManager::installerFinished);
    int successes = 0;
    manager.setConnectionSuccessBlock([&] { ++successes; });
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return successes == 1; }, 60000))
        << manager.lastInstallReason().toStdString() << readAll(polkitLog);
    manager.setConnectionSuccessBlock({});
    ASSERT_EQ(installs.count(), 1);
    EXPECT_EQ(installs.at(0).at(1).toInt(), 0);
    EXPECT_NE(readAll(polkitLog).find("pondrake-test action=" + std::string(kAction) + " user=nobody"),
              std::string::npos)
        << readAll(polkitLog);
    EXPECT_EQ(readAll(installedLayer), readAll(HELPER_BUNDLED)) << "installed into the private layer";
    EXPECT_TRUE(
        std::filesystem::exists(layers + "/etc.upper/systemd/system/com.vorel.Pondrake.helper.socket"));
}

// Denied by the rule: pkexec says "not authorised" (127); the install ends
// with the refused authorisation's text, installs nothing and does not go on
// to the other route.
TEST_F(PkexecRoute, ADenialEndsTheInstallWithTheRefusalText) {
    startPolkit("NO");
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    QSignalSpy installs(&manager, &PrivilegedHelperManager::installerFinished);
    QSignalSpy checks(&manager, &PrivilegedHelperManager::checkFinished);
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return installs.count() == 1; }, 60000)) << readAll(polkitLog);
    spinUntil([] { return false; }, 1500);  // a further check or install would come now
    EXPECT_EQ(installs.count(), 1);
    EXPECT_EQ(installs.at(0).at(1).toInt(), zvproxy::blessing::kPkexecNotAuthorised);
    EXPECT_EQ(checks.count(), 1);
    EXPECT_EQ(manager.lastInstallReason(),
              QString("The user actively cancels the authorization, Failed to get admin authorization! "));
    EXPECT_FALSE(manager.useLegacyInstall());
    EXPECT_NE(readAll(polkitLog).find("pondrake-test action=" + std::string(kAction) + " user=nobody"),
              std::string::npos)
        << readAll(polkitLog);
    EXPECT_FALSE(std::filesystem::exists(installedLayer));
    EXPECT_FALSE(std::filesystem::exists(installedPath));
}

// The same installer under another path is not the app's action: polkit
// falls back to pkexec's generic one, which the rule does not grant, and with
// no agent to ask the run is refused.
TEST_F(PkexecRoute, AnotherPathIsNotTheAppsAction) {
    startPolkit("YES");
    const std::string elsewhere = "/usr/local/lib/trimbly/pondrake-helper-installer";
    std::filesystem::create_directories(std::filesystem::path(elsewhere).parent_path());
    std::filesystem::copy_file(zvproxy::blessing::kInstallerPath, elsewhere);
    AppSettings::shared().setValue("kHelperInstallerPath", QString::fromStdString(elsewhere));
    AppSettings::shared().setValue("kHelperBundledPath", HELPER_BUNDLED);
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    QSignalSpy installs(&manager, &PrivilegedHelperManager::installerFinished);
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return installs.count() == 1; }, 60000)) << readAll(polkitLog);
    EXPECT_EQ(installs.at(0).at(1).toInt(), zvproxy::blessing::kPkexecNotAuthorised);
    const std::string log = readAll(polkitLog);
    EXPECT_NE(log.find("pondrake-test action=org.freedesktop.policykit.exec user=nobody"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("pondrake-test action=" + std::string(kAction)), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(installedLayer));
}

// The action needs root's password and the user dismisses the authentication
// dialog (an agent that cancels): pkexec ends with 126, the install ends with
// the refusal's text and the process manager reports "ADMIN_FAIL".
TEST_F(PkexecRoute, ADismissedDialogIsACancelledAuthorisation) {
    if (run("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the agent needs python3-dbus and python3-gi";
    }
    AcceleratorProcessManager& acceleration = AcceleratorProcessManager::shared();
    startPolkit("AUTH_ADMIN");
    const std::string agentLog = root + "/agent.log";
    agent = spawnLogged({"/usr/bin/python3", ZV_POLKIT_AGENT, std::to_string(getpid())}, agentLog);
    ASSERT_TRUE(spinUntil([&] { return count(readAll(agentLog), "registered") == 1; }, 15000))
        << readAll(agentLog) << readAll(polkitLog);
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    QSignalSpy installs(&manager, &PrivilegedHelperManager::installerFinished);
    QSignalSpy cancelled(&acceleration.monitor(), &AccelerationMonitor::authorizationCancelled);
    std::vector<QString> traced;
    QObject context;
    QObject::connect(&acceleration, &AcceleratorProcessManager::statusTraced, &context,
                     [&](EAcceleratorStatus, const QString& name) { traced.push_back(name); });
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return cancelled.count() == 1; }, 60000))
        << readAll(agentLog) << readAll(polkitLog);
    ASSERT_EQ(installs.count(), 1);
    EXPECT_EQ(installs.at(0).at(1).toInt(), zvproxy::blessing::kPkexecDismissed);
    EXPECT_EQ(manager.lastInstallReason(),
              QString("The user actively cancels the authorization, Failed to get admin authorization! "));
    EXPECT_EQ(traced, std::vector<QString>{"ADMIN_FAIL"});
    EXPECT_NE(readAll(agentLog).find("dismissed " + std::string(kAction)), std::string::npos)
        << readAll(agentLog);
    EXPECT_FALSE(std::filesystem::exists(installedLayer));
}

}  // namespace
