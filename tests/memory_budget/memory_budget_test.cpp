// What a peer can send costs this device bounded memory: the budget child
// serves the worst input of each kind (pictures at and past every decoding
// bound, more at once than the budget holds, a picture file past the
// budget, one peer's requests past their bounds, download chunks far ahead)
// inside a memory cgroup this test makes, and must answer each with its
// answer and keep serving, never be killed for memory.
//
// The limit is a cgroup's, not an address-space limit: the sanitizers'
// shadow memory reserves terabytes of addresses, so only memory in use can
// be counted. Making the cgroup needs root and a memory controller (v2, or
// v1 as on some hosts); where it cannot be made the test fails and says
// why, as CI runs as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "files/image_decode.hpp"
#include "files/media.hpp"
#include "picture_makers.hpp"
#include "sorv-filecrypt/container.hpp"
#include "sorv-sync/peer_bounds.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "transfer/download.hpp"

namespace {

namespace fs = std::filesystem;
using base::Bytes;

// The pictures' 1 GiB and what the rest of the process holds beside them:
// its code and libraries, the sanitizer's shadow and its hold of freed
// blocks, the other inputs (one peer frame decoded, a reorder buffer).
// Decoding as before these bounds, the first picture alone came near it and
// the group made at once passed it several times over.
constexpr uint64_t kLimit = files::kPictureFilesBudget + files::kVariantsBudget + (uint64_t{256} << 20);

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return out.good();
}

// The number after `key` on its own line of a flat-keyed cgroup file.
std::optional<uint64_t> keyed_number(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + " ", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  return std::nullopt;
}

// A memory cgroup of its own, beside or below this process's, removed when
// the object goes (once what ran in it has ended).
class MemoryCage {
 public:
  // The folder of the cage, or why none could be made.
  static std::optional<MemoryCage> make(uint64_t limit, std::string& why) {
    const std::string name = "quorin-memory-budget-" + std::to_string(::getpid());
    std::vector<std::string> tried;
    for (const Hierarchy& h : hierarchies()) {
      for (const fs::path& parent : h.parents) {
        const fs::path dir = parent / name;
        if (h.v2) (void)write_file(parent / "cgroup.subtree_control", "+memory");
        std::error_code ec;
        fs::create_directory(dir, ec);
        const fs::path max = dir / (h.v2 ? "memory.max" : "memory.limit_in_bytes");
        if (ec || !fs::exists(max) || !write_file(max, std::to_string(limit))) {
          tried.push_back(dir.string() + (ec ? ": " + ec.message() : ": no memory limit there"));
          fs::remove(dir, ec);
          continue;
        }
        // No swap on top of the limit, where the files exist.
        (void)write_file(dir / (h.v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes"),
                         h.v2 ? "0" : std::to_string(limit));
        return MemoryCage(dir, h.v2);
      }
    }
    why = "no memory cgroup could be made (the test needs root and a memory controller)";
    for (const std::string& t : tried) why += "; " + t;
    if (tried.empty()) why += "; no cgroup hierarchy with a memory controller is mounted";
    return std::nullopt;
  }

  MemoryCage(MemoryCage&& other) noexcept : dir_(std::move(other.dir_)), v2_(other.v2_) { other.dir_.clear(); }
  MemoryCage(const MemoryCage&) = delete;
  ~MemoryCage() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove(dir_, ec);
  }

  struct Ended {
    int status = 0;
    std::string out;
  };

  // Runs `argv` inside the cage with `environment`, its standard output read
  // to the end.
  std::optional<Ended> run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           std::string& why) const {
    int out[2];
    if (::pipe(out) != 0) {
      why = std::string("pipe: ") + std::strerror(errno);
      return std::nullopt;
    }
    const std::string procs = (dir_ / "cgroup.procs").string();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Into the cage before anything is allocated; then the program.
      char text[24];
      int n = 0;
      for (pid_t left = ::getpid(); left > 0; left /= 10) text[n++] = static_cast<char>('0' + left % 10);
      for (int i = 0; i < n / 2; ++i) std::swap(text[i], text[n - 1 - i]);
      const int fd = ::open(procs.c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, text, static_cast<size_t>(n)) != n) ::_exit(126);
      ::close(fd);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
      ::close(out[0]);
      why = std::string("fork: ") + std::strerror(errno);
      return std::nullopt;
    }
    Ended ended;
    char buf[4096];
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      ended.out.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    while (::waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
    }
    return ended;
  }

  // Processes of the cage the kernel ended for want of memory.
  uint64_t oom_kills() const {
    const std::string text = read_file(dir_ / (v2_ ? "memory.events" : "memory.oom_control"));
    return keyed_number(text, "oom_kill").value_or(0);
  }
  // The most it held at once, when the kernel tells.
  std::optional<uint64_t> peak() const {
    const std::string text = read_file(dir_ / (v2_ ? "memory.peak" : "memory.max_usage_in_bytes"));
    if (text.empty()) return std::nullopt;
    return std::stoull(text);
  }

 private:
  struct Hierarchy {
    bool v2 = false;
    std::vector<fs::path> parents;  // this process's own group first, then the top
  };

  MemoryCage(fs::path dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}

  // The mounted hierarchies that can limit memory, cgroup v2 first.
  static std::vector<Hierarchy> hierarchies() {
    std::map<std::string, std::string> own;  // controller list ("" for v2) → this process's path
    {
      std::istringstream lines(read_file("/proc/self/cgroup"));
      std::string line;
      while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        own[line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
      }
    }
    std::vector<Hierarchy> v2, v1;
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      const auto dash = std::find(f.begin(), f.end(), "-");
      if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
      const std::string& type = *(dash + 1);
      const fs::path root = f[4];
      if (type == "cgroup2") {
        const std::string controllers = read_file(root / "cgroup.controllers");
        if (controllers.find("memory") == std::string::npos) continue;
        Hierarchy h;
        h.v2 = true;
        if (auto it = own.find(""); it != own.end() && it->second != "/")
          h.parents.push_back(root / fs::path(it->second).relative_path());
        h.parents.push_back(root);
        v2.push_back(std::move(h));
      } else if (type == "cgroup" && dash + 3 < f.end()) {
        const std::string& options = *(dash + 3);
        if ((',' + options + ',').find(",memory,") == std::string::npos) continue;
        Hierarchy h;
        for (const auto& [controllers, path] : own)
          if ((',' + controllers + ',').find(",memory,") != std::string::npos && path != "/")
            h.parents.push_back(root / fs::path(path).relative_path());
        h.parents.push_back(root);
        v1.push_back(std::move(h));
      }
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
  }

  fs::path dir_;
  bool v2_ = false;
};

// The sealed store the child serves, filled here, outside the cage.
struct Store {
  explicit Store(const fs::path& root) : root(root) {
    std::array<uint8_t, 32> key{};
    key.fill(0x5a);
    auto opened = filecrypt::FileStore::open(root, base::SecretBytes<32>(key.data()));
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    if (opened.ok()) blobs = std::make_shared<blobstore::BlobStore>(opened.value());
  }
  std::string put(const Bytes& content) {
    auto meta = blobs->ingest_bytes(content, "p.jpg", "image/jpeg");
    EXPECT_TRUE(meta.ok()) << meta.error().text;
    return meta.ok() ? meta->hash : std::string();
  }
  fs::path root;
  std::shared_ptr<blobstore::BlobStore> blobs;
};

TEST(MemoryBudgetTest, TheWorstOfEachKindIsAnsweredWithinTheLimit) {
  using namespace picture_makers;
  sorv_test::TempDir dir;
  Store store(dir.path() / "files");
  ASSERT_TRUE(store.blobs);

  // A progressive picture without chroma subsampling keeps every
  // coefficient: declaring the largest size, a few hundred bytes cost the
  // most a picture can.
  auto declaring = [](uint32_t seed, uint16_t width, uint16_t height) {
    JpegOptions o;
    o.progressive_scans = 10;
    o.full_chroma = true;
    return jpeg_declaring(make_jpeg(gradient(16, 16, seed), o), width, height);
  };
  JpegOptions scans;
  scans.progressive_scans = files::kMaxJpegScans + 1;
  PngOptions texts;  // 16 texts of 8 MiB each, inflated: twice the decoder's fixed memory
  texts.compressed_texts = 16;
  texts.text_bytes = 8 << 20;
  struct Case {
    int group;  // asked at once with the others of its group
    std::string name;
    std::string uri;
    std::string answer;
  };
  auto image = [&](const Bytes& content, const char* size) {
    return "quorin://image/" + store.put(content) + "/" + size;
  };
  std::vector<Case> cases = {
      {1, "picture at the pixel bound, 8k", image(declaring(1, 8192, 8192), "8k"), "200"},
      // Together more than the budget: some wait for others to finish.
      {2, "four of 16 megapixels at once, 8k", image(declaring(2, 4096, 4096), "8k"), "200"},
      {2, "four of 16 megapixels at once, 4k", image(declaring(3, 4096, 4096), "4k"), "200"},
      {2, "four of 16 megapixels at once, small", image(declaring(4, 4096, 4096), "small"), "200"},
      {2, "four of 16 megapixels at once, square100", image(declaring(5, 4096, 4096), "square100"), "200"},
      {3, "past the pixel bound", image(declaring(6, 8192, 8193), "8k"), "500 decode: image too large (8192x8193)"},
      {3, "past the scans", image(make_jpeg(gradient(16, 16), scans), "small"),
       "500 decode: the picture has more than 100 scans"},
      {3, "past the decoder's working memory", image(webp_lossless_groups(1024, 65536), "small"),
       "500 decode: the picture needs more than 70 MiB of working memory"},
      {3, "texts past the decoder's working memory", image(make_png(gradient(64, 64), texts), "small"), "200"},
  };
  // A picture file one byte past its budget: never read.
  Bytes large(files::kPictureFilesBudget + 1, 0);
  const Bytes head = make_jpeg(gradient(8, 8));
  std::copy(head.begin(), head.end(), large.begin());
  cases.push_back({4, "picture file past its budget", image(large, "small"),
                   "500 decode: picture file too large (" + std::to_string(large.size()) + " bytes)"});
  large = Bytes();
  cases.push_back({5, "a picture after them all", image(make_jpeg(gradient(640, 480)), "720p"), "200"});

  std::string list;
  for (const Case& c : cases) list += std::to_string(c.group) + "\t" + c.name + "\t" + c.uri + "\n";
  ASSERT_TRUE(write_file(dir.path() / "pictures", list));

  // This environment, but for AddressSanitizer's hold on freed blocks
  // (256 MiB unless told): the budget is the program's, not the sanitizer's.
  std::vector<std::string> environment;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) asan = entry + ":";
    else environment.push_back(entry);
  }
  environment.push_back(asan + "quarantine_size_mb=16");

  std::string why;
  auto cage = MemoryCage::make(kLimit, why);
  ASSERT_TRUE(cage.has_value()) << why;
  auto ended = cage->run({MEMORY_BUDGET_CHILD, (dir.path() / "files").string(), (dir.path() / "pictures").string()},
                         environment, why);
  ASSERT_TRUE(ended.has_value()) << why;
  const uint64_t oom_kills = cage->oom_kills();
  if (auto peak = cage->peak()) std::cout << "[memory budget] peak " << (*peak >> 20) << " MiB of " << (kLimit >> 20)
                                          << " MiB\n";
  EXPECT_EQ(oom_kills, 0u) << "the kernel ended the child for want of memory";
  ASSERT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0)
      << "the child ended with status " << ended->status << "; it printed:\n" << ended->out;

  std::map<std::string, std::string> answers;
  std::istringstream lines(ended->out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) answers[line.substr(0, tab)] = line.substr(tab + 1);
  }
  for (const Case& c : cases) EXPECT_EQ(answers[c.name], c.answer) << c.name;

  using namespace sorv_sync::runner;
  EXPECT_EQ(answers["requests past their bounds"],
            "err 2 413 request too large; err " + std::to_string(10 + kMaxOpenPeerRequests) +
                " 503 too many open requests");
  EXPECT_EQ(answers["requests within them"], "err 2 413 request too large; err " +
                                                 std::to_string(10 + kMaxOpenPeerRequests) +
                                                 " 503 too many open requests; fin 10; ack 3");
  EXPECT_EQ(answers["chunks far ahead"], std::string(transfer::kTooManyOutOfOrder) + ", 17 held");
  EXPECT_EQ(answers["end"], "served");
}

}  // namespace
