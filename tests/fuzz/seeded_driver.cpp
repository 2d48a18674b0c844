// A seeded random-input driver for the harnesses in this folder, for compilers without libFuzzer
// (the harnesses define LLVMFuzzerTestOneInput, so the same file links with -fsanitize=fuzzer).
//
//   fuzz_x [--seconds=N] [--runs=N] [--seed=N] [FILE|DIR ...]
//
// Each FILE (or each file in a DIR) is run once as it is; then, unless --runs=0, inputs mutated
// from those files, the harness's own seeds and the inputs met so far are run until N seconds
// (default 3) or N runs have passed. The mutations follow from the seed alone: the same seed and
// the same run count give the same inputs. The input that failed a harness's check or a
// sanitizer's is written to crash-<seed>-<run> in the current folder (or $OSTREL_FUZZ_ARTIFACTS).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Seeds and dictionary words of a harness (fuzz_seeds.hpp).
namespace ostrel::fuzz {
std::vector<std::string> seeds();
std::vector<std::string> dictionary();
}  // namespace ostrel::fuzz

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

std::string g_current;
std::uint64_t g_seed = 0;
std::uint64_t g_run = 0;

void write_current() {
  const char* dir = std::getenv("OSTREL_FUZZ_ARTIFACTS");
  const std::string name = std::string(dir ? dir : ".") + "/crash-" + std::to_string(g_seed) + "-" + std::to_string(g_run);
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(g_current.data(), 1, g_current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: the failing input was written to %s\n", name.c_str());
  }
}

// A harness's own check ends with abort().
void on_abort(int sig) {
  write_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run_one(const std::string& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> words) : rng_(seed), words_(std::move(words)) {}

  std::string mutate(std::string s) {
    const int steps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < steps; ++i) step(s);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

 private:
  static constexpr std::size_t kMaxInput = 64 * 1024;

  void step(std::string& s) {
    const std::size_t at = below(s.size() + 1);
    switch (below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // a random byte, often a boundary one
        if (!s.empty()) s[below(s.size())] = interesting_byte();
        break;
      case 2:  // insert bytes
        s.insert(at, std::string(1 + below(4), interesting_byte()));
        break;
      case 3:  // erase a run
        if (!s.empty()) s.erase(below(s.size()), 1 + below(16));
        break;
      case 4:  // a dictionary word
      case 5:
        if (!words_.empty()) s.insert(at, words_[below(words_.size())]);
        break;
      case 6:  // repeat a run
        if (!s.empty()) {
          const std::size_t from = below(s.size());
          const std::string run = s.substr(from, 1 + below(64));
          for (std::size_t k = 0, n = 1 + below(8); k < n; ++k) s.insert(at < s.size() ? at : s.size(), run);
        }
        break;
      case 7:  // cut the end off
        if (!s.empty()) s.resize(below(s.size()));
        break;
      default:  // overwrite with a copy of another run
        if (s.size() > 2) {
          const std::size_t from = below(s.size()), to = below(s.size());
          const std::size_t n = std::min<std::size_t>({1 + below(32), s.size() - from, s.size() - to});
          s.replace(to, n, s.substr(from, n));
        }
        break;
    }
  }
  char interesting_byte() {
    static constexpr unsigned char bytes[] = {0x00, 0x01, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 0x22, 0x26, 0x2E, 0x2F, 0x3A,
                                              0x3B, 0x3C, 0x3E, 0x5C, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                              0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    if (below(4) == 0) return static_cast<char>(below(256));
    return static_cast<char>(bytes[below(sizeof bytes)]);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::uint64_t max_runs = UINT64_MAX;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
    else if (a.starts_with("--runs=")) max_runs = std::strtoull(argv[i] + 7, nullptr, 10);
    else if (a.starts_with("--seed=")) g_seed = std::strtoull(argv[i] + 7, nullptr, 10);
    else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) corpus.push_back(read_file(e.path()));
    } else {
      corpus.push_back(read_file(a));
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(write_current);
  std::signal(SIGABRT, on_abort);

  for (const auto& input : corpus) run_one(input);
  for (auto& s : ostrel::fuzz::seeds()) {
    run_one(s);
    corpus.push_back(std::move(s));
  }
  if (corpus.empty()) corpus.emplace_back();

  Mutator m(g_seed, ostrel::fuzz::dictionary());
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  for (; runs < max_runs; ++runs) {
    if ((runs & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
    g_run = runs;
    std::string input = m.mutate(corpus[m.below(corpus.size())]);
    run_one(input);
    // Keep some of the mutants as material for later ones (a small, bounded pool).
    if (m.below(16) == 0) {
      if (corpus.size() < 4096) corpus.push_back(std::move(input));
      else corpus[m.below(corpus.size())] = std::move(input);
    }
  }
  std::printf("fuzz: %llu mutated runs from seed %llu, %zu inputs in the pool\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(g_seed), corpus.size());
  return 0;
}
