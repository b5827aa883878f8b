// The helper installer as root runs it: into a private root directory (every
// installed path below it), from the daemon copy the app carries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blessing/installerExit.h"

namespace {

namespace fs = std::filesystem;
using namespace zvproxy::blessing;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the installer with an argument vector and the given environment;
// answers its exit status. asUid: run as that user (not root).
int install(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int asUid = -1,
            const std::string& program = HELPER_INSTALLER) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (asUid >= 0 &&
            (setgid(static_cast<gid_t>(asUid)) != 0 || setuid(static_cast<uid_t>(asUid)) != 0)) {
            _exit(99);
        }
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Installer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "the installer runs as root";
        }
        char pattern[] = "/tmp/zvinstallXXXXXX";
        root = mkdtemp(pattern);
        chmod(root.c_str(), 0755);
        daemon = root + "/usr/local/libexec/com.vorel.Pondrake.helper";
        units = root + "/etc/systemd/system";
        settings = root + "/etc/com.vorel.Pondrake.helper/helper.json";
    }
    void TearDown() override {
        if (!root.empty()) {
            fs::remove_all(root);
        }
    }
    // Every file below the root, for "nothing was installed".
    std::vector<std::string> everything() {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_directory()) {
                out.push_back(entry.path().string());
            }
        }
        return out;
    }
    std::string root, daemon, units, settings;
};

TEST_F(Installer, InstallsTheCarriedDaemonAndItsUnits) {
    // Run directly as root (no polkit here when there is no system bus).
    if (access("/run/dbus/system_bus_socket", F_OK) != 0) {
        std::cout << "[ ran ] the direct route as root; no system bus, so pkexec was not tried\n";
    }
    ASSERT_EQ(install({"install", "--root", root}), kInstalled);
    EXPECT_EQ(readAll(daemon), readAll(HELPER_BUNDLED));
    struct stat st {};
    ASSERT_EQ(stat(daemon.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    for (const char* unit : {"com.vorel.Pondrake.helper.socket", "com.vorel.Pondrake.helper.service",
                             "com.vorel.Pondrake.helper-restore.service"}) {
        EXPECT_EQ(readAll(units + "/" + unit), readAll(std::string(ZV_LAUNCHD_DIR) + "/" + unit)) << unit;
    }
    EXPECT_NE(readAll(settings).find("\"socket_path\": \"/run/com.vorel.Pondrake.helper/helper.sock\""),
              std::string::npos);
    for (const auto& file : everything()) {
        EXPECT_EQ(fs::path(file).filename().string().rfind('.', 0), std::string::npos)
            << "temporary left: " << file;
    }

    ASSERT_EQ(install({"remove", "--root", root}), kInstalled);
    EXPECT_FALSE(fs::exists(daemon));
    EXPECT_FALSE(fs::exists(units + "/com.vorel.Pondrake.helper.socket"));
}

// A replace renames the new copy over the old one: a reader that had the old
// file open still reads it whole, and the settings the machine has are kept.
TEST_F(Installer, ReplacesAnOlderCopyInOneRename) {
    fs::create_directories(fs::path(daemon).parent_path());
    fs::create_directories(fs::path(settings).parent_path());
    { std::ofstream(daemon) << "an older daemon"; }
    { std::ofstream(settings) << "{\"engine\":\"engine\"}"; }
    int old = open(daemon.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    ASSERT_EQ(install({"replace", "--root", root}), kInstalled);
    EXPECT_EQ(readAll(daemon), readAll(HELPER_BUNDLED));
    char buffer[64] = {};
    EXPECT_EQ(pread(old, buffer, sizeof(buffer), 0), 15);
    EXPECT_STREQ(buffer, "an older daemon");
    close(old);
    EXPECT_EQ(readAll(settings), "{\"engine\":\"engine\"}");
}

// A daemon file whose digest is not the one built with the app is refused, and
// nothing is installed: a fresh root stays empty, an older copy stays as it was.
TEST_F(Installer, RefusesATamperedDaemonAndInstallsNothing) {
    const std::string tampered = root + "/tampered";
    std::string bytes = readAll(HELPER_BUNDLED);
    ASSERT_GT(bytes.size(), 4096u);
    bytes[bytes.size() / 2] ^= 0x01;
    { std::ofstream(tampered, std::ios::binary) << bytes; }
    EXPECT_EQ(install({"install", "--root", root, "--source", tampered}), kBadFile);
    EXPECT_EQ(everything(), std::vector<std::string>{tampered});

    fs::create_directories(fs::path(daemon).parent_path());
    { std::ofstream(daemon) << "an older daemon"; }
    EXPECT_EQ(install({"replace", "--root", root, "--source", tampered}), kBadFile);
    EXPECT_EQ(readAll(daemon), "an older daemon") << "a failed replace keeps the older copy";
    EXPECT_FALSE(fs::exists(units));
    EXPECT_EQ(install({"install", "--root", root, "--source", root + "/missing"}), kBadFile);
    EXPECT_EQ(install({"install", "--root", root, "--source", root}), kBadFile) << "a directory";
}

TEST_F(Installer, AMaskedUnitStopsTheInstallBeforeAnyChange) {
    fs::create_directories(units);
    fs::create_symlink("/dev/null", units + "/com.vorel.Pondrake.helper.socket");
    EXPECT_EQ(install({"install", "--root", root}), kUnitsDisabled);
    EXPECT_FALSE(fs::exists(daemon));
    EXPECT_TRUE(fs::is_symlink(units + "/com.vorel.Pondrake.helper.socket"))
        << "the mask is the user's to lift";
}

// Only root chooses where the installer reads and writes: a caller that came
// through pkexec, and anyone not root, get "not authorised" and change nothing.
TEST_F(Installer, NoPathFromACallerThatIsNotRoot) {
    EXPECT_EQ(install({"install", "--root", root}, {"PKEXEC_UID=1000"}), kNotAuthorised);
    EXPECT_EQ(install({"install", "--source", "/etc/passwd"}, {"PKEXEC_UID=1000"}), kNotAuthorised);
    EXPECT_TRUE(everything().empty());
    // A copy that nobody may run (the build tree may be closed to it).
    char pattern[] = "/tmp/zvinstallerXXXXXX";
    const std::string copyDir = mkdtemp(pattern);
    chmod(copyDir.c_str(), 0755);
    fs::copy_file(HELPER_INSTALLER, copyDir + "/installer");
    chmod((copyDir + "/installer").c_str(), 0755);
    EXPECT_EQ(install({"install", "--root", root}, {}, 65534, copyDir + "/installer"), kNotAuthorised);
    fs::remove_all(copyDir);
    EXPECT_TRUE(everything().empty());
    EXPECT_EQ(install({"install", "--root", "relative"}), kUsage);
    EXPECT_EQ(install({"install", "extra"}), kUsage);
    EXPECT_EQ(install({}), kUsage);
}

}  // namespace

namespace {

// The install script puts the installer where the polkit action's exec.path
// points, with the daemon copy it installs next to it and the action itself.
TEST_F(Installer, TheInstallScriptPlacesTheInstallerAtTheActionsPath) {
    const std::string log = root + ".log";
    const std::string dest = root + "/dest";
    const std::string command =
        std::string(ZV_LAUNCHD_DIR) + "/install.sh " + ZV_BUILD_DIR + " " + dest + " >" + log + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(log);
    fs::remove(log);
    const std::string installer = dest + kInstallerPath;
    EXPECT_EQ(readAll(installer), readAll(HELPER_INSTALLER));
    EXPECT_EQ(access(installer.c_str(), X_OK), 0);
    EXPECT_EQ(readAll(fs::path(installer).parent_path().string() + "/com.vorel.Pondrake.helper"),
              readAll(HELPER_BUNDLED));
    const std::string policy =
        readAll(dest + "/usr/share/polkit-1/actions/" + std::string(kInstallerAction) + ".policy");
    EXPECT_EQ(policy, readAll(ZV_POLICY));
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                          std::string(kInstallerPath) + "</annotate>"),
              std::string::npos)
        << policy;
}

}  // namespace
