/*
 * Keeps encrypted containers in a folder under names derived from their content hash, with sealed
 * metadata and cache entries in subfolders. New content is streamed through an IngestWriter into a
 * temporary file in the root, which is deleted if the ingest is dropped. Opening the store also
 * clears old temporaries that such a cleanup did not reach. Lookups turn a hash text into a keyed
 * blob name first, so a malformed hash ends there without touching the disk.
 */
#include "sorv-filecrypt/file_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/env.hpp"
#include "base/hex.hpp"

namespace filecrypt {

IngestWriter::IngestWriter(std::filesystem::path temp, Writer w, std::shared_ptr<const FileStore> s)
    : temp_file(std::move(temp)), writer(std::move(w)), store(std::move(s)) {}

// Whoever keeps the temporary file must clear temp_file first, or it is deleted here. The writer
// goes before the removal so that its file is closed by then.
IngestWriter::~IngestWriter() {
  if (temp_file) {
    writer.reset();
    std::error_code ec;
    std::filesystem::remove(*temp_file, ec);
  }
}

base::Status IngestWriter::write(base::ByteView data) {
  if (!writer) return base::err("write: ingest has no writer");
  auto st = writer->write(data);
  if (!st.ok()) return st.error().to_error().prefixed("write: ");
  return {};
}

namespace {

// The purposes temp_path is called with; only their names are swept.
constexpr std::string_view kTempPurposes[] = {"ingest", "small"};

// An empty part is refused, so a name like ".ingest.12." does not match.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ".<purpose>.<pid>.<n>" with one of the store's purposes.
bool is_store_temporary(std::string_view name) {
  for (std::string_view purpose : kTempPurposes) {
    // The length test comes first because it keeps the index of the second dot in range. In
    // ".ingest.4211.7" that dot is at 7 and rest is "4211.7"; a further dot would fail the digit
    // check.
    if (name.size() <= purpose.size() + 2 || name[0] != '.' || name.substr(1, purpose.size()) != purpose ||
        name[purpose.size() + 1] != '.')
      continue;
    std::string_view rest = name.substr(purpose.size() + 2);
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1)))
      return true;
  }
  return false;
}

// A temporary still being written is touched as it grows; one that has
// not changed for the store's maximum age was left behind and goes.
void sweep_temporaries(const std::filesystem::path& root, std::chrono::system_clock::duration max_age) {
  // The sweep is best effort: an unreadable folder or a failed removal does not stop the store
  // from opening, and what remains is tried again at the next open.
  const auto now = base::env().wall_now();
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_store_temporary(it->path().filename().native())) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is left alone, as are
    // folders.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future gives a negative age, so the file stays.
    if (now - modified >= max_age) (void)base::env().remove(it->path());
  }
}

}  // namespace

base::Result<std::shared_ptr<FileStore>> FileStore::open(std::filesystem::path root,
                                                         const base::SecretBytes<32>& store_key) {
  // The user's files: only their owner may list or enter the folders.
  for (const char* sub : {".meta", "cache"}) {
    if (std::error_code ec = base::create_private_folder(root / sub)) return base::err(ec.message());
  }
  sweep_temporaries(root, kTempMaxAge);
  auto keys = FileKeys::derive(store_key, kDefaultChunkSize);
  // derive fails only for an invalid chunk size, and this one is a constant, so a failure is a
  // programming error and not something to report to the caller.
  if (!keys.ok()) {
    std::fputs("default chunk size is valid\n", stderr);
    std::abort();
  }
  // begin_ingest calls shared_from_this, so the store has to be owned by a shared_ptr.
  return std::shared_ptr<FileStore>(new FileStore(std::move(root), std::move(keys.value())));
}

// The process id separates processes sharing the folder, and the counter separates calls within
// one. A new purpose must also be added to kTempPurposes, or its leftovers are not swept.
std::filesystem::path FileStore::temp_path(std::string_view purpose) const {
  uint64_t n = temp_counter_.fetch_add(1, std::memory_order_seq_cst);
  std::string name = ".";
  name.append(purpose);
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(n);
  return root_ / name;
}

// The writer keeps a pointer to keys_, so the ingest also holds a shared reference to the store,
// which keeps the keys alive until finish.
base::Result<IngestWriter> FileStore::begin_ingest() const {
  auto path = temp_path("ingest");
  auto file = File::create_truncate(path);
  if (!file.ok()) return file.error().prefixed("temp create: ");
  auto writer = Writer::create(keys_, std::move(file.value()));
  if (!writer.ok()) return writer.error().to_error().prefixed("start container: ");
  return IngestWriter(path, std::move(writer.value()), shared_from_this());
}

std::optional<std::string> FileStore::file_name(std::string_view hash_text) const {
  // 64 hex digits decode to 32 bytes, so the copy below fills the digest exactly.
  if (hash_text.size() != 64) return std::nullopt;
  auto bytes = base::from_hex(hash_text);
  if (!bytes) return std::nullopt;
  base::Sha256Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return keys_.blob_name(digest);
}

// Tells whether a regular file exists under the blob name; the container itself is not opened or
// checked.
bool FileStore::has(std::string_view hash_text) const {
  auto name = file_name(hash_text);
  if (!name) return false;
  struct stat st {};
  return ::stat((root_ / *name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> FileStore::meta_path(std::string_view hash_text) const {
  auto name = file_name(hash_text);
  if (!name) return std::nullopt;
  return root_ / ".meta" / *name;
}

std::optional<std::filesystem::path> FileStore::cache_path(std::string_view hash_text,
                                                           std::string_view variant) const {
  // Letters and digits alone keep slashes and dots out of the file name, so a variant cannot lead
  // outside the cache folder. An empty variant is accepted and leaves a name ending in "-".
  for (char c : variant)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  auto name = file_name(hash_text);
  if (!name) return std::nullopt;
  return root_ / "cache" / (*name + "-" + std::string(variant));
}

// A missing file, a failed authentication and an oversized container all give nullopt, while an
// empty container gives an empty buffer.
std::optional<base::SecretBuffer> FileStore::read_sealed(const std::filesystem::path& path) const {
  auto file = File::open_read(path);
  if (!file.ok()) return std::nullopt;
  auto reader = Reader::open(keys_, std::move(file.value()));
  if (!reader.ok()) return std::nullopt;
  uint64_t size = reader->plaintext_size();
  // Checked before the allocation; exactly 4294967296 bytes still passes.
  if (size > (uint64_t{1} << 32)) return std::nullopt;
  base::SecretBuffer out(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    auto n = reader->read(std::span<uint8_t>(out.data() + done, out.size() - done));
    // read delivers one chunk at most, hence the loop. A 0 before the buffer is full counts as
    // failure, which also prevents endless looping.
    if (!n.ok() || *n == 0) return std::nullopt;
    done += *n;
  }
  return out;
}

std::vector<blobstore::FileMeta> FileStore::list_meta() const {
  std::vector<blobstore::FileMeta> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ / ".meta", ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto plain = read_sealed(it->path());
    if (!plain) continue;
    auto meta = blobstore::parse_file_meta(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // A record whose blob is gone is left out, like one that cannot be decrypted or parsed, so one
    // bad entry does not hide the others. The result follows directory order, which is
    // unspecified.
    if (!meta || !has(meta->hash)) continue;
    out.push_back(std::move(*meta));
  }
  return out;
}

}  // namespace filecrypt
