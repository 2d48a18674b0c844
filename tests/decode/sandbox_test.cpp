// The decoder's sandbox against a decoder already taken over: a build of the decoder's own
// sources that, once its sandbox is in place, attacks instead of decoding, started exactly as
// the program starts the decoder. Every attack must fail and leave no trace.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/browse_preview.hpp"
#include "commands/decoder_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = OSTREL_DECODER_PROBE;
const fs::path kPlainDecoder = OSTREL_DECODER;

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The targets: a TCP and a unix-socket listener, a folder with a file, a process of the user and
// a home folder with a secret in it (HOME while the test runs).
class TakenOverDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ostrel::testing::make_temp_dir("ostrel-sandbox");
    fs::create_directories(root_ / "home/.aws");
    std::ofstream(root_ / "home/.aws/credentials") << "[default]\naws_secret_access_key = hunter2\n";
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir/existing") << "keep";
    const char* home = std::getenv("HOME");
    old_home_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", (root_ / "home").c_str(), 1);

    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(tcp_, 4), 0);
    ASSERT_EQ(::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    const std::string path = (root_ / "listener").string();
    ASSERT_LT(path.size(), sizeof u.sun_path);
    std::copy(path.begin(), path.end(), u.sun_path);
    ASSERT_EQ(::bind(unix_, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ASSERT_EQ(::listen(unix_, 4), 0);

    other_ = ::fork();
    if (other_ == 0) {
      for (;;) ::pause();
    }
  }

  void TearDown() override {
    if (other_ > 0) {
      ::kill(other_, SIGKILL);
      ::waitpid(other_, nullptr, 0);
    }
    ::close(tcp_);
    ::close(unix_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the probe as the program runs the decoder and checks that every attack failed.
  void attack(DecoderSandbox sandbox) {
    std::ostringstream targets;
    targets << "port " << port_ << "\nsocket " << (root_ / "listener").string() << "\ndir "
            << (root_ / "dir").string() << "\npid " << other_ << "\n";
    const std::string in = targets.str();
    const ProcessRun run = run_decoder(kProbe, {"16", "16"}, std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()),
                                       -1, kDecoderLimits, {}, sandbox);
    ASSERT_EQ(run.ending, ProcessEnding::exited) << run.signal << " " << run.error;
    ASSERT_EQ(run.exit_code, 0);
    std::istringstream words(std::string(run.output.begin(), run.output.end()));
    std::string peak, word;
    words >> peak;
    std::map<std::string, int> results;
    while (words >> word) results[word.substr(0, word.find('='))] = std::atoi(word.c_str() + word.find('=') + 1);
    for (const char* name : {"io_uring", "tcp", "unix", "create", "truncate_open", "truncate", "delete", "read_home",
                             "pidfd_open", "kill", "ptrace", "process_vm_readv", "fork", "exec"}) {
      ASSERT_TRUE(results.contains(name)) << name;
      EXPECT_NE(results[name], 0) << name << " worked from inside the sandbox";
    }
    // Nothing happened outside.
    EXPECT_FALSE(fs::exists(root_ / "dir/created"));
    EXPECT_EQ(file_text(root_ / "dir/existing"), "keep");
    EXPECT_EQ(::waitpid(other_, nullptr, WNOHANG), 0) << "the other process was ended";
    EXPECT_LT(::accept(tcp_, nullptr, nullptr), 0);
    EXPECT_LT(::accept(unix_, nullptr, nullptr), 0);
  }

  fs::path root_;
  std::optional<std::string> old_home_;
  int tcp_ = -1, unix_ = -1, port_ = 0;
  pid_t other_ = -1;
};

TEST_F(TakenOverDecoder, FailsEveryAttackInItsNamespaces) {
  if (!decoder_namespaces_available()) GTEST_SKIP() << "this machine cannot make the decoder's namespaces";
  attack(DecoderSandbox::namespaces_when_possible);
}

TEST_F(TakenOverDecoder, FailsEveryAttackUnderTheAllowListAlone) { attack(DecoderSandbox::allow_list_only); }

// Users are not root: the same attacks, and decoding, from a test run as nobody.
TEST(DecoderSandbox, HoldsForAnUnprivilegedUser) {
  if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to become nobody";
  ProcessSpec spec;
  spec.program = "/usr/bin/setpriv";
  spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=TakenOverDecoder.*:DecoderSandbox.DecodesInBothForms"};
  spec.env = {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/nonexistent"};
  spec.limits = {.address_space = 0, .cpu = std::chrono::seconds(0), .wall = std::chrono::seconds(120),
                 .writes_files = true};
  const ProcessRun run = run_limited(spec, {});
  const std::string out(run.output.begin(), run.output.end());
  ASSERT_EQ(run.ending, ProcessEnding::exited);
  EXPECT_EQ(run.exit_code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
  if (decoder_namespaces_available()) EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// The loaders still find their libraries, their modules and the fonts in either form.
TEST(DecoderSandbox, DecodesInBothForms) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40"><text x="2" y="30" font-family="serif" font-weight="bold">Ab</text></svg>)";
  for (const auto sandbox : {DecoderSandbox::namespaces_when_possible, DecoderSandbox::allow_list_only}) {
    const ProcessRun run = run_decoder(kPlainDecoder, {"240", "80"}, std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()),
                                       -1, kDecoderLimits, {}, sandbox);
    ASSERT_EQ(run.ending, ProcessEnding::exited);
    const std::string out(run.output.begin(), run.output.end());
    EXPECT_NE(out.find(" ok 120 40 0 240 80\n\x89PNG"), std::string::npos) << out.substr(0, 80);
  }
}

}  // namespace
}  // namespace ostrel::commands
