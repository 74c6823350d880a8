// The installer as an agent's machine runs it: the served script under dash, piped from curl,
// downloading from a live server's download folder, installing into a temporary folder and
// joining with the installed client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr const char* kBuild = "kiv-linux-amd64";
#elif defined(__aarch64__)
constexpr const char* kBuild = "kiv-linux-arm64";
#else
constexpr const char* kBuild = "";
#endif

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// The names in a folder, sorted, hidden ones included.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A download folder holding this machine's build (a copy of the program under test) and a
// checksum list written with sha256sum; a server serving it; and one agent's machine.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // With `folder` false the server has no download folder, as a fresh `make run` starts it.
  void start(bool folder) {
    if (std::string(kBuild).empty()) GTEST_SKIP() << "no download name for this processor";
    std::map<std::string, std::string> env;
    if (folder) {
      fs::copy_file(KIV_BINARY, dist_.path() + "/" + kBuild);
      writeSums();
      env["KIV_DIST"] = dist_.path();
    }
    server_ = std::make_unique<ServerProcess>(env);
    slug_ = SeedRoom(*server_, "Install Room");
    home_ = machine_.path() + "/home";
    bin_ = machine_.path() + "/bin";
    fs::create_directories(home_);
  }

  void writeSums() {
    CliResult sums = RunProgram("/bin/sh", {"-c", "cd \"$1\" && sha256sum kiv-* > SHA256SUMS", "sh", dist_.path()});
    ASSERT_EQ(sums.status, 0) << sums.err;
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {{"HOME", home_},
                                            {"KIV_INSTALL_DIR", bin_},
                                            {"KIV_CONFIG", machine_.path() + "/config.json"},
                                            {"KIV_CACHE", machine_.path() + "/cache"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The line an agent copies: curl fetches the script and dash runs it with the arguments.
  CliResult install(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> argv = {"-c", "curl -fsSL \"$0/install\" | dash -s -- \"$@\"", server_->url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/bin/dash", argv, env(extra));
  }

  // The served script run from a file with dash, for the cases that replace programs on PATH.
  CliResult runScript(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) const {
    std::string path = machine_.path() + "/install.sh";
    writeFile(path, server_->call("GET", "/install").body);
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/bin/dash", argv, env(extra));
  }

  // A folder of programs for PATH: links to the real ones, plus small scripts.
  std::string toolbox(const std::vector<std::string>& programs, const std::map<std::string, std::string>& scripts = {}) const {
    std::string dir = machine_.path() + "/tools";
    fs::create_directories(dir);
    for (const auto& p : programs) {
      for (const char* prefix : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(prefix + p)) {
          fs::create_symlink(fs::canonical(prefix + p), dir + "/" + p);
          break;
        }
      }
    }
    for (const auto& [name, text] : scripts) writeFile(dir + "/" + name, text, fs::perms::owner_all);
    return dir;
  }

  TempDir dist_;
  TempDir machine_;
  std::unique_ptr<ServerProcess> server_;
  std::string slug_, home_, bin_;
};

TEST_F(Installer, InstallsJoinsAndTheInstalledClientTalksToTheRoom) {
  std::string code = SeedJoinCode(*server_, slug_, "builder");
  CliResult r = install({"join", code});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("installed " + bin_ + "/kiv\nnote: " + bin_ + " is not on your PATH; add it, or call " + bin_ +
                            "/kiv\njoined room \"Install Room\" as builder",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(bin_ + "/kiv"), slurp(KIV_BINARY));
  EXPECT_EQ(fs::status(bin_ + "/kiv").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(listing(bin_), std::vector<std::string>{"kiv"});

  // The installed program is the client of that room, with the profile the join saved.
  CliResult who = RunProgram(bin_ + "/kiv", {"whoami"}, env());
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("builder"), std::string::npos) << who.out;
  CliResult said = RunProgram(bin_ + "/kiv", {"say", "@all", "installed and here"}, env());
  EXPECT_EQ(said.status, 0) << said.err;
  CliResult guide = RunProgram(bin_ + "/kiv", {"guide"}, env());
  EXPECT_EQ(guide.status, 0) << guide.err;
  EXPECT_EQ(guide.out.rfind("---\nname: vorla\n", 0), 0u) << guide.out;
  EXPECT_NE(guide.out.find("(you are builder)"), std::string::npos);
}

TEST_F(Installer, WithoutJoinAndACodeItOnlyInstalls) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"join"}, {"join", ""}, {"other", "x"}}) {
    SCOPED_TRACE(args.size());
    fs::remove_all(bin_);
    CliResult r = install(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("joined"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(bin_ + "/kiv"));
    EXPECT_FALSE(fs::exists(machine_.path() + "/config.json"));
  }
}

TEST_F(Installer, DefaultsToTheLocalProgramFolderAndSaysNothingWhenItIsOnThePath) {
  std::string local = home_ + "/.local/bin";
  auto e = env({{"PATH", "/usr/local/bin:" + local + ":/usr/bin:/bin"}});
  e.erase("KIV_INSTALL_DIR");
  std::vector<std::string> argv = {"-c", "curl -fsSL \"$0/install\" | dash", server_->url()};
  CliResult r = RunProgram("/bin/dash", argv, e);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed " + local + "/kiv\n");
  EXPECT_TRUE(fs::exists(local + "/kiv"));
}

// A refused install leaves the program that was there before, and no partial download.
TEST_F(Installer, ChecksumMismatchOrMissingSumStopsAndLeavesThePreviousProgram) {
  fs::create_directories(bin_);
  writeFile(bin_ + "/kiv", "#!/bin/sh\necho old\n", fs::perms::owner_all);
  const std::string wrong = std::string(64, '0') + "  " + kBuild + "\n";
  const std::string other = slurp(dist_.path() + "/SHA256SUMS");
  struct Case {
    const char* label;
    std::string sums;
  } cases[] = {
      {"wrong sum", wrong},
      {"no line for the file", "0123  kiv-darwin-arm64\n"},
      {"empty list", ""},
      {"name only as a longer name", other.substr(0, 64) + "  " + kBuild + ".exe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dist_.path() + "/SHA256SUMS", c.sums);
    CliResult r = install({"join", SeedJoinCode(*server_, slug_, "refused")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("checksum mismatch for ") + kBuild + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(bin_), std::vector<std::string>{"kiv"});
    EXPECT_EQ(slurp(bin_ + "/kiv"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(machine_.path() + "/config.json"));
  }
}

// What the server lacks is named, rather than left to curl's bare "error: 404".
TEST_F(Installer, AMissingBuildOrChecksumListStopsWithoutInstallingAndSaysSo) {
  std::string arch = std::string(kBuild).substr(std::string("kiv-linux-").size());
  fs::remove(dist_.path() + "/SHA256SUMS");
  CliResult no_list = install({});
  EXPECT_EQ(no_list.status, 1);
  EXPECT_EQ(no_list.err, std::string("this server offers no checksum list to check ") + kBuild + " against: " +
                             server_->url() + "/dl/SHA256SUMS answered HTTP 404\n");
  EXPECT_EQ(listing(bin_), std::vector<std::string>{});

  fs::remove(dist_.path() + "/" + kBuild);
  CliResult no_build = install({"join", SeedJoinCode(*server_, slug_, "nobuild")});
  EXPECT_EQ(no_build.status, 1);
  EXPECT_EQ(no_build.err, "this server offers no kiv build for linux-" + arch + " (see " + server_->url() + "/help)\n");
  EXPECT_EQ(no_build.out, "");
  EXPECT_EQ(listing(bin_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(machine_.path() + "/config.json"));
}

TEST_F(Installer, ChecksWithShasumWhereSha256sumIsMissing) {
  // A small build: shasum is a Perl program, slow on the whole client.
  const std::string small = "#!/bin/sh\necho small build\n";
  writeFile(dist_.path() + "/" + kBuild, small);
  writeSums();
  std::string tools = toolbox({"dash", "uname", "tr", "mkdir", "mktemp", "rm", "curl", "awk", "shasum", "chmod", "mv"});
  ASSERT_FALSE(fs::exists(tools + "/sha256sum"));
  ASSERT_TRUE(fs::exists(tools + "/shasum")) << "shasum is part of perl, which Debian always has";
  CliResult r = runScript({}, {{"PATH", tools}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(bin_ + "/kiv"), small);

  writeFile(dist_.path() + "/SHA256SUMS", std::string(64, 'a') + "  " + kBuild + "\n");
  fs::remove(bin_ + "/kiv");
  CliResult refused = runScript({}, {{"PATH", tools}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string("checksum mismatch for ") + kBuild + "\n");
  EXPECT_EQ(listing(bin_), std::vector<std::string>{});
}

// Every place of the served script that names the server reads the server's own address.
TEST_F(Installer, RefusesOtherSystemsAndProcessorsNamingTheServer) {
  struct Case {
    const char* system;
    const char* machine;
    std::string err;
  } cases[] = {
      {"FreeBSD", "amd64", "unsupported system: freebsd (see " + server_->url() + "/help)\n"},
      {"MINGW64_NT-10.0", "x86_64", "unsupported system: mingw64_nt-10.0 (see " + server_->url() + "/help)\n"},
      {"Linux", "riscv64", "unsupported CPU: riscv64\n"},
      {"Darwin", "i386", "unsupported CPU: i386\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.machine);
    fs::remove_all(machine_.path() + "/tools");
    std::string uname = std::string("#!/bin/sh\ncase \"$1\" in -s) echo '") + c.system + "' ;; -m) echo '" + c.machine +
                        "' ;; esac\n";
    std::string tools = toolbox({"dash", "tr", "mkdir", "mktemp", "rm", "curl", "awk", "sha256sum", "chmod", "mv"},
                                {{"uname", uname}});
    CliResult r = runScript({}, {{"PATH", tools}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(bin_ + "/kiv"));
  }

  // The join runs against the same address.
  std::string script = server_->call("GET", "/install").body;
  EXPECT_EQ(script.find("__BASE__"), std::string::npos);
  EXPECT_NE(script.find("BASE=\"" + server_->url() + "\"\n"), std::string::npos);
  EXPECT_NE(script.find("join \"$2\" --url \"$BASE\""), std::string::npos);
}

// A server started without a download folder, as a fresh `make run` is.
class InstallerFromTheServersOwnProgram : public Installer {
 protected:
  void SetUp() override { start(false); }
};

// The connect line works on a fresh server: the installer fetches the server's own program,
// checks it against the checksum list the server made for it, and the installed program runs.
TEST_F(InstallerFromTheServersOwnProgram, InstallsJoinsAndTheInstalledProgramRuns) {
  std::string code = SeedJoinCode(*server_, slug_, "fresh");
  CliResult r = install({"join", code});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("installed " + bin_ + "/kiv\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("joined room \"Install Room\" as fresh"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(slurp(bin_ + "/kiv") == slurp(KIV_BINARY));
  EXPECT_EQ(listing(bin_), std::vector<std::string>{"kiv"});

  CliResult version = RunProgram(bin_ + "/kiv", {"version"}, env());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("kiv"), std::string::npos) << version.out;
  CliResult who = RunProgram(bin_ + "/kiv", {"whoami"}, env());
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("fresh"), std::string::npos) << who.out;
}

// A machine of another platform is told that this server has no build for it.
TEST_F(InstallerFromTheServersOwnProgram, AnotherPlatformIsToldThereIsNoBuildForIt) {
  struct Case {
    const char* system;
    const char* machine;
    const char* platform;
  } cases[] = {
      {"Darwin", "arm64", "darwin-arm64"},
      {"Linux", std::string(kBuild) == "kiv-linux-amd64" ? "aarch64" : "x86_64",
       std::string(kBuild) == "kiv-linux-amd64" ? "linux-arm64" : "linux-amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    fs::remove_all(machine_.path() + "/tools");
    std::string uname = std::string("#!/bin/sh\ncase \"$1\" in -s) echo '") + c.system + "' ;; -m) echo '" + c.machine +
                        "' ;; esac\n";
    std::string tools = toolbox({"dash", "tr", "mkdir", "mktemp", "rm", "curl", "awk", "sha256sum", "chmod", "mv"},
                                {{"uname", uname}});
    CliResult r = runScript({"join", "ABCD-EFGH"}, {{"PATH", tools}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "this server offers no kiv build for " + std::string(c.platform) + " (see " + server_->url() + "/help)\n");
    EXPECT_EQ(listing(bin_), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kiv::testkit
