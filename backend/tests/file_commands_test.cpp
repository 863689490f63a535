// The page's file commands, backup pickers and blob methods over a real
// blob store in a temporary folder and scripted dialogs: what each answers,
// what it stores, and that an export never harms the file it replaces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "files/commands.hpp"
#include "files/files.hpp"
#include "files/methods.hpp"
#include "files/picked_path.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace files {
namespace file_commands_test {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using cbor::CborValue;
using nlohmann::json;
using sorv_test::T;
using Outcome = webshell::DialogOutcome;

// The methods' answers to a call's arguments, read as the page's call reads
// them.
frame::Answer file_answer(const blobstore::BlobStore& blobs, const CborValue& args) {
  // `page::call` checks the arguments against the method's shape before it runs the lambda, so the
  // tests cover refusals of bad arguments and the method's own answers in one go.
  return page::call(files::file_shape(), [&](const std::string& hash) { return files::file_answer(blobs, hash); },
                    args);
}
// The same path for `file.ingest`, with the file's path as the one value handed on.
frame::Answer file_ingest_answer(const blobstore::BlobStore& blobs, const CborValue& args) {
  return page::call(files::ingest_shape(),
                    [&](const std::string& path) { return files::file_ingest_answer(blobs, path); }, args);
}

// SHA-256 of zero bytes, the hash under which an empty blob is held. It is written out so that the
// tests do not take it from the code they check.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Repeatable content of a chosen length: with the default seed it runs 3, 16, 29 and so on, and
// wraps at 256, so the byte at index 20 (263) is 7.
Bytes pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 13 + seed) & 0xff);
  return b;
}

// The hash the store is expected to give to these bytes. With it a test can ask about content that
// was never ingested.
std::string hash_of(const Bytes& b) { return base::to_hex(base::sha256(b)); }

// The store lives in `files` inside the temporary folder, and the user's files are written beside
// it, so a count of the store's folder is not disturbed by them.
class FileCommandsTest : public ::testing::Test {
 protected:
  // A fatal failure in `SetUp` keeps the test body from running, so no test goes on with a null
  // `blobs_`.
  void SetUp() override {
    std::array<uint8_t, 32> key;
    key.fill(9);
    auto opened = filecrypt::FileStore::open(dir_.path() / "files", base::SecretBytes<32>(key.data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    // Held by shared pointer because `files_pick` and `files_export` take it that way; the plain
    // functions get a reference through `*blobs_`.
    blobs_ = std::make_shared<blobstore::BlobStore>(opened.value());
  }

  fs::path root() const { return dir_.path() / "files"; }
  // Counts the regular files directly in the store's folder whose names do not start with a dot,
  // whatever they hold. Tests compare it with an earlier count or with zero, not with a number of
  // blobs.
  size_t blob_count() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++n;
    return n;
  }
  // `name` may contain folders, which are created. The stream is a temporary, so the file is
  // flushed and closed before the path is returned and can be read at once.
  fs::path write_file(const std::string& name, const Bytes& bytes) const {
    auto p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // A file that does not exist reads as empty bytes, so a test for an empty file has to check
  // separately that it is there.
  Bytes read_file(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // The error text is evaluated just when the check fails, which is why `meta.error()` does no
  // harm on success.
  std::string held(const Bytes& content) {
    auto meta = blobs_->ingest_bytes(content, "held.bin", "application/x-test");
    EXPECT_TRUE(meta.ok()) << meta.error().text;
    return meta.ok() ? meta->hash : std::string();
  }
  // Files in `folder` other than those named.
  static std::vector<std::string> names_in(const fs::path& folder) {
    // Takes in the name of each entry, folders and dot files too, so a leftover temporary file
    // would show. Sorted because a directory iterator promises no order.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the store, so it is destroyed after it: the fixture lets go of the store
  // before the folder.
  sorv_test::TempDir dir_;
  std::shared_ptr<blobstore::BlobStore> blobs_;
  webshell::ScriptedDialogs dialogs_;
};

// The full record as the commands answer it. Comparing whole objects also catches an extra key,
// and the order of the keys does not matter.
json meta_json(const std::string& hash, const std::string& name, const std::string& type, uint64_t size) {
  return json{{"hash", hash}, {"name", name}, {"type", type}, {"size", size}};
}

// ---- files_ingest and files_ingest_bytes -------------------------------------

TEST_F(FileCommandsTest, IngestBytesBodies) {
  // `body` set means that the call came with raw bytes; none means that the content has to come
  // from `args`.
  struct Case {
    const char* name;
    std::optional<Bytes> body;
    json args;
    std::string error;  // empty: stored
    Bytes stored;
  };
  // With a raw body, null arguments are fine; without one, null is refused. An element must be an
  // integer from 0 to 255, so 1.0 and 1e0 fail although they equal 1. Parsing them from text keeps
  // the number type that the text gives. An empty array is valid and stores an empty blob.
  const std::vector<Case> cases = {
      {"raw bytes", Bytes{1, 2, 3}, nullptr, "", Bytes{1, 2, 3}},
      {"an empty array", std::nullopt, json::array(), "", Bytes{}},
      {"a byte array", std::nullopt, json::parse("[0, 255, 7]"), "", Bytes{0, 255, 7}},
      {"256", std::nullopt, json::parse("[1, 2, 256]"), "files_ingest_bytes: non-byte value in JSON array", {}},
      {"-1", std::nullopt, json::parse("[1, -1]"), "files_ingest_bytes: non-byte value in JSON array", {}},
      {"1.0", std::nullopt, json::parse("[1.0]"), "files_ingest_bytes: non-byte value in JSON array", {}},
      {"1e0", std::nullopt, json::parse("[1e0]"), "files_ingest_bytes: non-byte value in JSON array", {}},
      {"a text element", std::nullopt, json::parse(R"(["1"])"), "files_ingest_bytes: non-byte value in JSON array",
       {}},
      {"an object", std::nullopt, json::object(), "files_ingest_bytes expects raw bytes or a byte array", {}},
      {"a text", std::nullopt, json("abc"), "files_ingest_bytes expects raw bytes or a byte array", {}},
      {"null", std::nullopt, nullptr, "files_ingest_bytes expects raw bytes or a byte array", {}},
  };
  for (const auto& c : cases) {
    // Taken anew in each round, since earlier cases have already stored blobs.
    const size_t before = blob_count();
    const std::string name = "n.bin";
    const std::string type = "application/x-y";
    auto r = files_ingest_bytes(*blobs_, c.body, c.args, &name, &type);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r.value(), meta_json(hash_of(c.stored), name, type, c.stored.size())) << c.name;
      EXPECT_TRUE(blobs_->has(hash_of(c.stored))) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
      EXPECT_EQ(blob_count(), before) << c.name << ": nothing stored";
    }
  }
  // Confirms that the empty array above really stored a blob, under the known hash of no bytes.
  EXPECT_TRUE(blobs_->has(kEmptyHash));
}

TEST_F(FileCommandsTest, IngestBytesHeaders) {
  // A null pointer stands for a header that was not sent, which is not the same as an empty one.
  // The strings pointed to must outlive the cases.
  struct Case {
    const char* what;
    const std::string* name;
    const std::string* type;
    std::string stored_name;
    std::string stored_type;
  };
  const std::string plain = "photo 1.png";
  const std::string tabbed = "a\tb";
  const std::string high = "caf\xC3\xA9.png";
  const std::string del = "x\x7F";
  const std::string empty;
  const std::string png = "image/png";
  // A header that cannot be used does not make the call fail: the name becomes empty and the type
  // becomes `application/octet-stream`. The highest byte accepted is 0x7E, so the two bytes of the
  // accented letter and DEL (0x7F) are out, while a tab is kept.
  const std::vector<Case> cases = {
      {"plain headers", &plain, &png, plain, png},
      {"a tab is kept", &tabbed, &png, tabbed, png},
      {"a byte above 0x7E empties the name", &high, &png, "", png},
      {"DEL empties the name", &del, &png, "", png},
      {"no headers", nullptr, nullptr, "", "application/octet-stream"},
      {"an empty type", &plain, &empty, plain, "application/octet-stream"},
      {"a type above 0x7E", &plain, &high, plain, "application/octet-stream"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Different content for each case. With equal bytes the cases would share one hash, and the
    // record read below could be that of an earlier case.
    const Bytes body = base::to_bytes("headers " + std::to_string(i));
    auto r = files_ingest_bytes(*blobs_, body, nullptr, c.name, c.type);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
    EXPECT_EQ(r->at("name"), c.stored_name) << c.what;
    EXPECT_EQ(r->at("type"), c.stored_type) << c.what;
    // Reads the record back from the store, so that the answer and what is kept are both checked.
    auto meta = blobs_->meta(hash_of(body));
    ASSERT_TRUE(meta) << c.what;
    EXPECT_EQ(meta->name, c.stored_name) << c.what;
  }
}

TEST_F(FileCommandsTest, IngestAPathFromThePage) {
  auto p = write_file("dropped/notes.md", base::to_bytes("# notes"));
  // The name stored is the last part of the path, without `dropped`. The type follows from the
  // extension, and the size is the 7 bytes of "# notes".
  auto r = files_ingest(*blobs_, json{{"path", p.string()}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), meta_json(hash_of(base::to_bytes("# notes")), "notes.md", "text/plain; charset=utf-8", 7));

  // A missing key and a value of the wrong type have different texts, and a path that is valid but
  // leads nowhere fails later, when the file is opened.
  auto missing = files_ingest(*blobs_, json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "missing required key path");
  auto number = files_ingest(*blobs_, json{{"path", 5}});
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().text, "invalid args `path`: expected a string");
  auto absent = files_ingest(*blobs_, json{{"path", (dir_.path() / "none").string()}});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text.rfind("open ", 0), 0u);
}

// ---- files_pick ------------------------------------------------------------------

TEST_F(FileCommandsTest, PickCancelledAnswersAnEmptyList) {
  // Outcomes must be queued before the command runs; with an empty queue the dialog counts as
  // dropped, which is an error and not a cancel.
  dialogs_.push(Outcome::cancelled());
  auto r = files_pick(dialogs_, blobs_, json{{"multiple", false}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), json::array());
  EXPECT_EQ(blob_count(), 0u);
}

TEST_F(FileCommandsTest, PickThreeFilesInDialogOrder) {
  // The names are deliberately out of alphabetical order, so an answer that was sorted would fail.
  // The last one has no extension and gets the general type.
  std::vector<fs::path> paths = {write_file("p/c.png", base::to_bytes("c")), write_file("p/a.txt", base::to_bytes("a")),
                                 write_file("p/b", base::to_bytes("b"))};
  dialogs_.push(Outcome::chosen(paths));
  auto r = files_pick(dialogs_, blobs_, json{{"multiple", true}, {"filters", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), json::array({meta_json(hash_of(base::to_bytes("c")), "c.png", "image/png", 1),
                                    meta_json(hash_of(base::to_bytes("a")), "a.txt", "text/plain; charset=utf-8", 1),
                                    meta_json(hash_of(base::to_bytes("b")), "b", "application/octet-stream", 1)}));
  // One dialog has to serve the whole selection.
  auto requests = dialogs_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, webshell::ScriptedDialogs::Request::Kind::open);
  EXPECT_TRUE(requests[0].open.multiple);
}

TEST_F(FileCommandsTest, PickStopsAtTheFirstFileThatFails) {
  // The missing file stands in the middle, so the test sees both what happens to a file before the
  // failure and to one after it.
  const Bytes first = base::to_bytes("first"), third = base::to_bytes("third");
  const fs::path missing = dir_.path() / "p" / "gone.png";
  dialogs_.push(Outcome::chosen({write_file("p/first.txt", first), missing, write_file("p/third.txt", third)}));
  auto r = files_pick(dialogs_, blobs_, json{{"multiple", true}});
  ASSERT_FALSE(r.ok());
  // The system's text is taken from the standard library, since its wording depends on the
  // platform.
  EXPECT_EQ(r.error().text,
            "open " + missing.string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  // The first stays in the store and the page can see it; the third was
  // never read.
  auto first_answer = file_answer(*blobs_, CborValue::array({T(hash_of(first))}));
  ASSERT_TRUE(first_answer.ok());
  EXPECT_EQ(*first_answer->get("content"), CborValue::boolean(true));
  EXPECT_FALSE(blobs_->has(hash_of(third)));
}

TEST_F(FileCommandsTest, PickFilters) {
  struct Case {
    const char* name;
    json args;
    std::vector<webshell::DialogFilter> filters;
  };
  // An absent, null or empty `filters` gives a dialog without filters. A list becomes a single
  // filter called "files" that holds both extensions, not one filter for each.
  const std::vector<Case> cases = {
      {"absent", json{{"multiple", false}}, {}},
      {"null", json{{"multiple", false}, {"filters", nullptr}}, {}},
      {"empty", json{{"multiple", false}, {"filters", json::array()}}, {}},
      {"two extensions", json{{"multiple", false}, {"filters", {"png", "jpg"}}}, {{"files", {"png", "jpg"}}}},
  };
  for (const auto& c : cases) {
    // Its own dialogs for each case, so that `requests[0]` belongs to the case at hand.
    webshell::ScriptedDialogs dialogs;
    dialogs.push(Outcome::cancelled());
    auto r = files_pick(dialogs, blobs_, c.args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    auto requests = dialogs.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // Must stop the test on a mismatch, because the loop below indexes the requested filters by
    // the expected count.
    ASSERT_EQ(requests[0].open.filters.size(), c.filters.size()) << c.name;
    for (size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(requests[0].open.filters[i].name, c.filters[i].name) << c.name;
      EXPECT_EQ(requests[0].open.filters[i].extensions, c.filters[i].extensions) << c.name;
    }
    EXPECT_FALSE(requests[0].open.multiple) << c.name;
  }
}

TEST_F(FileCommandsTest, PickArgumentsAndADroppedDialog) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // One element that is not text refuses the whole list of filters. The last case has valid
  // arguments and so gets as far as the dialog.
  const std::vector<Case> cases = {
      {"no multiple", json::object(), "missing required key multiple"},
      {"a text multiple", json{{"multiple", "yes"}}, "invalid args `multiple`: expected a boolean"},
      {"filters not a list", json{{"multiple", true}, {"filters", "png"}},
       "invalid args `filters`: expected a list of strings"},
      {"a number among filters", json{{"multiple", true}, {"filters", {"png", 1}}},
       "invalid args `filters`: expected a list of strings"},
      {"dropped", json{{"multiple", true}}, "file picker closed unexpectedly"},
  };
  for (const auto& c : cases) {
    webshell::ScriptedDialogs dialogs;  // nothing queued: the callback is dropped
    // As no outcome is queued, a case with bad arguments that reached the dialog would answer
    // "file picker closed unexpectedly". The specific texts thus show that arguments are checked
    // first.
    auto r = files_pick(dialogs, blobs_, c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

TEST_F(FileCommandsTest, ASingleSelectionAnswersOneRecord) {
  // The dialog hands back two files although one was asked for. Just the first may be answered.
  dialogs_.push(Outcome::chosen({write_file("s/one", base::to_bytes("1")), write_file("s/two", base::to_bytes("2"))}));
  auto r = files_pick(dialogs_, blobs_, json{{"multiple", false}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).at("name"), "one");
}

// ---- files_export ----------------------------------------------------------------

TEST_F(FileCommandsTest, ExportRefusesBeforeAnyDialog) {
  struct Case {
    std::string hash;
    std::string error;
  };
  // What makes a hash invalid here is a character outside hexadecimal, such as "x" or "-". The
  // length plays no part: an empty text and "abc" pass that check and are then simply not held.
  const std::vector<Case> cases = {
      {"x", "files_export: invalid hash"},
      {std::string(64, 'a') + "-", "files_export: invalid hash"},
      {"", "files_export: file not held locally"},
      {std::string(64, 'a'), "files_export: file not held locally"},
      {"abc", "files_export: file not held locally"},
  };
  for (const auto& c : cases) {
    auto r = files_export(dialogs_, blobs_, json{{"hash", c.hash}, {"name", "n"}});
    ASSERT_FALSE(r.ok()) << c.hash;
    EXPECT_EQ(r.error().text, c.error) << c.hash;
  }
  // The user must not be asked for a destination when there is nothing to write.
  EXPECT_TRUE(dialogs_.requests().empty());
}

TEST_F(FileCommandsTest, ExportWritesTheBlobWhereTheUserChose) {
  // Three full chunks of 65536 bytes and a tail of five, 196613 bytes in all, so both whole chunks
  // and a short last one are copied.
  const Bytes content = pattern(3 * 65536 + 5);
  const std::string h = held(content);
  std::string upper = h;
  // The page may send the hash in capitals and must reach the same blob. The cast to unsigned char
  // is needed because `toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path out = dir_.path() / "out" / "copy.bin";
  fs::create_directories(out.parent_path());
  dialogs_.push(Outcome::chosen({out}));
  auto r = files_export(dialogs_, blobs_, json{{"hash", upper}, {"name", "offered.bin"}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), json(out.string()));
  EXPECT_EQ(read_file(out), content);
  auto requests = dialogs_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, webshell::ScriptedDialogs::Request::Kind::save);
  // The name from the page is just the dialog's suggestion; the file is written as `copy.bin`,
  // where the user chose.
  EXPECT_EQ(requests[0].save.default_name, "offered.bin");
  EXPECT_TRUE(requests[0].save.filters.empty());
  // Nothing else may remain in the folder, such as a temporary file from the writing.
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"copy.bin"});
}

TEST_F(FileCommandsTest, ExportCancelledOrDropped) {
  const std::string h = held(base::to_bytes("c"));
  dialogs_.push(Outcome::cancelled());
  // A cancel is an ok answer holding null, so the page can tell it from a failure.
  auto cancelled = files_export(dialogs_, blobs_, json{{"hash", h}, {"name", "n"}});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value(), json(nullptr));
  // The cancel above used up the one queued outcome, so this dialog is dropped and must be an
  // error.
  auto dropped = files_export(dialogs_, blobs_, json{{"hash", h}, {"name", "n"}});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().text, "save dialog closed unexpectedly");
  auto no_name = files_export(dialogs_, blobs_, json{{"hash", h}});
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().text, "missing required key name");
}

TEST_F(FileCommandsTest, AnEmptyBlobExportsAnEmptyFile) {
  held({});
  const fs::path out = dir_.path() / "empty.out";
  // The destination already has 11 bytes. An export that writes nothing and leaves them in place
  // would fail the size check.
  write_file("empty.out", base::to_bytes("old content"));
  ASSERT_TRUE(export_blob(*blobs_, kEmptyHash, out).ok());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(FileCommandsTest, AnExportIsFlushedWithItsFolderBeforeItReturns) {
  const std::string h = held(pattern(100));
  const fs::path out = dir_.path() / "durable.bin";
  sorv_test::TestEnv env;
  // Recording has to be switched on before the export, or its file operations would be missing
  // from the log.
  env.record_files();
  {
    // The environment is in use for this block alone. The mark is set while it still is, right
    // after the export returns, so that the log shows which operations came before that point.
    sorv_test::UseEnv use(env);
    ASSERT_TRUE(export_blob(*blobs_, h, out).ok());
    env.mark("returned");
  }
  EXPECT_EQ(sorv_test::durable_placement_fault(env.file_ops(), out, "returned"), "");
}

TEST_F(FileCommandsTest, AFailedExportLeavesTheReplacedFileAsItWas) {
  // Four chunks, of which the third is damaged below: two good chunks come before the failure, so
  // the copy has begun when it stops.
  const Bytes content = pattern(4 * 65536);
  const std::string h = held(content);
  // The sealed file on disk, changed here behind the store's back.
  const fs::path blob = root() / *blobs_->file_name(h);
  const Bytes old = base::to_bytes("the user's old file");
  const fs::path out = write_file("dest/keep.bin", old);

  // A chunk that no longer authenticates: the third.
  {
    // Flipped bits, never a fixed byte: a fixed one is already there in one
    // case of 256 and the chunk would still authenticate.
    const auto at = static_cast<std::streamoff>(filecrypt::kHeaderSize + 2 * (65536 + 16) + 10);
    // The offset skips the header and two sealed chunks of 65536 + 16 bytes (131104 together) and
    // lands 10 bytes into the third. Opening for both input and output keeps the rest of the file;
    // output alone would empty it.
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    const int c = f.get();
    // Reading the end of the file here would mean that the offset lies outside the blob and that
    // no chunk gets damaged.
    ASSERT_NE(c, std::char_traits<char>::eof());
    // Reading moved the position on by one, and a file stream needs a seek between a read and a
    // write. Without it the wrong byte would change.
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x01));
  }
  auto damaged = export_blob(*blobs_, h, out);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().text.rfind("files_export: copy blob: ", 0), 0u) << damaged.error().text;
  EXPECT_EQ(read_file(out), old);
  // The failed copy must not leave its partial output beside the kept file.
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"keep.bin"});

  // Through the command the same.
  dialogs_.push(Outcome::chosen({out}));
  auto r = files_export(dialogs_, blobs_, json{{"hash", h}, {"name", "n"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("files_export: copy blob: ", 0), 0u) << r.error().text;
  EXPECT_EQ(read_file(out), old);

  // A blob that does not open at all touches nothing either.
  fs::resize_file(blob, 10);
  // Cut to 10 bytes, the blob fails while it is opened and not while it is copied, which the
  // error's prefix shows.
  auto unopened = export_blob(*blobs_, h, out);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().text.rfind("files_export: open blob: ", 0), 0u) << unopened.error().text;
  EXPECT_EQ(read_file(out), old);
  // A destination that did not exist before must not exist after the failure either, not even as
  // an empty file.
  const fs::path fresh = out.parent_path() / "fresh.bin";
  EXPECT_FALSE(export_blob(*blobs_, h, fresh).ok());
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"keep.bin"});
}

TEST_F(FileCommandsTest, ADestinationWithTheLongestNameIsWritten) {
  const std::string h = held(base::to_bytes("long"));
  // 255 bytes is the usual limit for one file name. A temporary name formed by adding to this one
  // would be too long, so the export must not depend on that.
  const fs::path out = dir_.path() / std::string(255, 'n');
  ASSERT_TRUE(export_blob(*blobs_, h, out).ok());
  EXPECT_EQ(read_file(out), base::to_bytes("long"));
}

TEST_F(FileCommandsTest, AnExportKeepsTheReplacedFilesPermissions) {
  const std::string h = held(base::to_bytes("mode"));
  const fs::path out = write_file("mode.bin", base::to_bytes("old"));
  // Mode 0640, unlike the usual default for new files, so permissions that are lost when the file
  // is replaced will show.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(export_blob(*blobs_, h, out).ok());
  EXPECT_EQ(read_file(out), base::to_bytes("mode"));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileCommandsTest, ExportDestinationsGivenAsUrls) {
  const std::string h = held(base::to_bytes("url"));
  const fs::path out = dir_.path() / "url dest.bin";
  // The %20 in the URL has to become a space, or the file would land under another name than `url
  // dest.bin`.
  ASSERT_TRUE(export_task(*blobs_, h, PickedPath::from_url("file://" + dir_.path().string() + "/url%20dest.bin")).ok());
  EXPECT_EQ(read_file(out), base::to_bytes("url"));

  auto other = export_task(*blobs_, h, PickedPath::from_url("https://example.invalid/x.bin"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, "files_export: unsupported destination URL: https://example.invalid/x.bin");
  // The store's own folder serves as a destination that exists but is a directory. It must fail at
  // creation, before anything is copied.
  auto folder = export_blob(*blobs_, h, dir_.path() / "files");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text.rfind("files_export: create: ", 0), 0u) << folder.error().text;
}

// ---- backup pickers ---------------------------------------------------------------

TEST_F(FileCommandsTest, BackupPickers) {
  // This path does not exist and need not: the picker hands back the text of the choice and opens
  // nothing. The four-byte character must come through unchanged.
  const fs::path far = fs::path("/backups") / "\xF0\x9F\x93\xA6 week.sbk";  // outside the basic plane
  dialogs_.push(Outcome::chosen({far}));
  auto saved = backup_pick_save(dialogs_, json{{"name", "quorin-2026.sbk"}});
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_EQ(saved.value(), json(far.string()));

  // The filter does not bind the choice; a name without the extension is answered as it is, with
  // nothing added.
  dialogs_.push(Outcome::chosen({fs::path("/b/no-extension")}));
  auto opened = backup_pick_open(dialogs_);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened.value(), json("/b/no-extension"));

  // One cancel for each of the two calls that follow.
  dialogs_.push(Outcome::cancelled());
  dialogs_.push(Outcome::cancelled());
  EXPECT_EQ(backup_pick_save(dialogs_, json{{"name", "n"}}).value(), json(nullptr));
  EXPECT_EQ(backup_pick_open(dialogs_).value(), json(nullptr));

  auto requests = dialogs_.requests();
  // Two choices and two cancels. The list is copied before the dropped calls further down, so they
  // do not count.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    // A request fills the part for its own kind, so the filters must be read from `save` or `open`
    // accordingly.
    const auto& filters = r.kind == webshell::ScriptedDialogs::Request::Kind::save ? r.save.filters : r.open.filters;
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].name, "Quorin backup");
    EXPECT_EQ(filters[0].extensions, std::vector<std::string>{"sbk"});
  }
  EXPECT_EQ(requests[0].save.default_name, "quorin-2026.sbk");
  EXPECT_EQ(requests[1].kind, webshell::ScriptedDialogs::Request::Kind::open);
  EXPECT_FALSE(requests[1].open.multiple);

  // Nothing queued: both callbacks are dropped.
  auto save_dropped = backup_pick_save(dialogs_, json{{"name", "n"}});
  ASSERT_FALSE(save_dropped.ok());
  EXPECT_EQ(save_dropped.error().text, "save dialog closed unexpectedly");
  auto open_dropped = backup_pick_open(dialogs_);
  ASSERT_FALSE(open_dropped.ok());
  EXPECT_EQ(open_dropped.error().text, "file picker closed unexpectedly");
  // The missing name is reported although no outcome is queued, so it is noticed before a dialog
  // is asked for.
  auto no_name = backup_pick_save(dialogs_, json::object());
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().text, "missing required key name");
}

// A dialog that cannot be shown (no display, no dialog program) is a
// failure with its reason for every dialog command, never a cancel.
TEST_F(FileCommandsTest, ADialogThatCannotShowFailsWithItsReason) {
  // The blob must really be held, because an export of an unknown hash is refused before it gets
  // to the dialog.
  const std::string hash = held(base::to_bytes("kept"));
  using Command = std::function<base::Result<json>(webshell::DialogProvider&)>;
  // The four commands take different arguments. The lambdas bring them to one signature, so the
  // same failure can be run through each.
  const std::vector<std::pair<const char*, Command>> commands = {
      {"files_pick", [&](webshell::DialogProvider& d) { return files_pick(d, blobs_, json{{"multiple", true}}); }},
      {"files_export",
       [&](webshell::DialogProvider& d) { return files_export(d, blobs_, json{{"hash", hash}, {"name", "kept.txt"}}); }},
      {"backup_pick_save", [](webshell::DialogProvider& d) { return backup_pick_save(d, json{{"name", "b.sbk"}}); }},
      {"backup_pick_open", [](webshell::DialogProvider& d) { return backup_pick_open(d); }},
  };
  for (const auto& [name, command] : commands) {
    webshell::ScriptedDialogs dialogs;
    dialogs.push(Outcome::failed("zenity: cannot open display"));
    auto r = command(dialogs);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text, "file dialog failed: zenity: cannot open display") << name;
  }
}

TEST(PickedPathTest, PathTextAndFileUrls) {
  struct Case {
    // Either a path or a URL; which of the two is set decides how it is read.
    PickedPath picked;
    std::string text;  // empty: refused
  };
  const std::string refused;
  // The byte 0xFF is not valid UTF-8 and becomes the replacement character, EF BF BD. For URLs,
  // the scheme may be in capitals and the host may be absent or `localhost`, but `localhostx` is
  // another host. A zero byte is refused both as %00 and as itself; the length 11 is given because
  // a plain literal would end at the zero.
  const std::vector<Case> cases = {
      {PickedPath::from_path("/a/b.sbk"), "/a/b.sbk"},
      {PickedPath::from_path("/a/\xF0\x9F\x98\x80.sbk"), "/a/\xF0\x9F\x98\x80.sbk"},
      {PickedPath::from_path("/a/b\xFF.sbk"), "/a/b\xEF\xBF\xBD.sbk"},
      {PickedPath::from_url("file:///tmp/a%20b.sbk"), "/tmp/a b.sbk"},
      {PickedPath::from_url("FILE://localhost/tmp/x"), "/tmp/x"},
      {PickedPath::from_url("file:/tmp/short"), "/tmp/short"},
      {PickedPath::from_url("file://server/share/x"), refused},
      {PickedPath::from_url("file://localhostx/x"), refused},
      {PickedPath::from_url("file:relative"), refused},
      {PickedPath::from_url("file:///a%00b"), refused},
      {PickedPath::from_url(std::string("file:///a\0b", 11)), refused},
      {PickedPath::from_url("file:///a%2"), refused},
      {PickedPath::from_url("file:///a%zz"), refused},
      {PickedPath::from_url("file:///a?q=1"), refused},
      {PickedPath::from_url("https://host/b.sbk"), refused},
      {PickedPath::from_url("content://x/y"), refused},
  };
  for (const auto& c : cases) {
    const std::string shown = c.picked.url ? *c.picked.url : c.picked.path.string();
    auto text = files::picked_path_text(c.picked);
    if (c.text.empty()) {
      ASSERT_FALSE(text.ok()) << shown;
      // `url` can be followed without a check, because the refused cases are all URLs.
      EXPECT_EQ(text.error().text, "backups to " + *c.picked.url + " are not supported yet on this platform");
      // `local_path` must agree with the text: what one refuses, the other gives no path for.
      EXPECT_FALSE(local_path(c.picked)) << shown;
    } else {
      ASSERT_TRUE(text.ok()) << shown << ": " << text.error().text;
      EXPECT_EQ(text.value(), c.text) << shown;
    }
  }
  // Ingest and the answer's location text take URLs the same way.
  EXPECT_EQ(location_text(PickedPath::from_url("https://host/b")), "https://host/b");
  // A store that was never opened is enough, since the URL is refused before the store is needed.
  blobstore::BlobStore none;
  auto refused_ingest = ingest_picked(none, PickedPath::from_url("https://host/b"));
  ASSERT_FALSE(refused_ingest.ok());
  EXPECT_EQ(refused_ingest.error().text, "unsupported file URL: https://host/b");
}

// ---- the file and file.ingest methods ----------------------------------------------

std::vector<std::string> keys_of(const CborValue& v) {
  // Keeps the map's order, so tests can check the order of the entries. Something that is no map
  // gives an empty list, and a key that is not text shows as "?".
  std::vector<std::string> out;
  if (const auto* m = v.as_map())
    for (const auto& [k, _] : *m) out.push_back(k.as_text() ? *k.as_text() : "?");
  return out;
}

TEST_F(FileCommandsTest, FileAnswersWhatTheStoreKnows) {
  const Bytes content = base::to_bytes("known");
  const std::string h = held(content);
  // The order for a blob with a stored record: size before type, and `content` last.
  const std::vector<std::string> record_keys = {"hash", "name", "size", "type", "content"};

  auto both = file_answer(*blobs_, CborValue::array({T(h)}));
  ASSERT_TRUE(both.ok()) << both.error().text;
  EXPECT_EQ(keys_of(both.value()), record_keys);
  EXPECT_EQ(*both->get("name"), T("held.bin"));
  EXPECT_EQ(*both->get("type"), T("application/x-test"));
  EXPECT_EQ(*both->get("size"), CborValue::uinteger(5));
  EXPECT_EQ(*both->get("content"), CborValue::boolean(true));

  // The hash as a byte string is read as its hex.
  auto as_bytes = file_answer(*blobs_, CborValue::array({CborValue::bytes(*base::from_hex(h))}));
  ASSERT_TRUE(as_bytes.ok());
  // The page may send the hash as 32 raw bytes or as text; the two answers must be equal in full.
  EXPECT_EQ(as_bytes.value(), both.value());

  // Held without its record: from the container header.
  const Bytes bare = pattern(70000);
  // 70000 bytes fill one chunk of 65536 and 4464 bytes of a second, so the size must be that of
  // the content and not of the sealed file.
  const std::string bare_hash = held(bare);
  // Removes the record alone. The blob stays, and the answer has to be made up without a name or a
  // type.
  fs::remove(*blobs_->file_store()->meta_path(bare_hash));
  auto no_record = file_answer(*blobs_, CborValue::array({T(bare_hash)}));
  ASSERT_TRUE(no_record.ok()) << no_record.error().text;
  // This answer is built apart from the record and has type before size, the other way round from
  // `record_keys`.
  EXPECT_EQ(keys_of(no_record.value()), (std::vector<std::string>{"hash", "name", "type", "size", "content"}));
  EXPECT_EQ(*no_record->get("hash"), T(bare_hash));
  EXPECT_EQ(*no_record->get("name"), T(""));
  EXPECT_EQ(*no_record->get("type"), T("application/octet-stream"));
  EXPECT_EQ(*no_record->get("size"), CborValue::uinteger(70000));
  EXPECT_EQ(*no_record->get("content"), CborValue::boolean(true));

  // A record without its blob.
  fs::remove(root() / *blobs_->file_name(h));
  // The opposite case: the record still answers name, type and size, and `content` turns false. So
  // a 404 is not the answer for a file whose bytes are gone.
  auto no_blob = file_answer(*blobs_, CborValue::array({T(h)}));
  ASSERT_TRUE(no_blob.ok());
  EXPECT_EQ(keys_of(no_blob.value()), record_keys);
  EXPECT_EQ(*no_blob->get("content"), CborValue::boolean(false));
}

TEST_F(FileCommandsTest, FileRefusals) {
  struct Case {
    const char* name;
    CborValue args;
    int64_t code;
    std::string message;
  };
  // Arguments of the wrong shape answer 400. A text or byte string that is no real hash has the
  // right shape, so it counts as unknown and answers 404.
  const std::vector<Case> cases = {
      {"[]", CborValue::array({}), 400, "expected [hash]"},
      {"[5]", CborValue::array({CborValue::uinteger(5)}), 400, "expected [hash]"},
      {"a map", CborValue::map({}), 400, "args must be array"},
      {"unknown", CborValue::array({T(std::string(64, 'b'))}), 404, "File not found (meta missing)"},
      {"not a hash", CborValue::array({T("zz")}), 404, "File not found (meta missing)"},
      {"three bytes", CborValue::array({CborValue::bytes(Bytes{1, 2, 3})}), 404, "File not found (meta missing)"},
  };
  for (const auto& c : cases) {
    auto r = file_answer(*blobs_, c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().text, c.message) << c.name;
  }
}

TEST_F(FileCommandsTest, FileIngestMethod) {
  const auto p = write_file("m/clip.MOV", base::to_bytes("movie"));
  // The second argument is ignored. The extension in capitals still gives the type, and the name
  // keeps its capitals.
  auto r = file_ingest_answer(*blobs_, CborValue::array({T(p.string()), CborValue::uinteger(1)}));
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Without `content`, which the `file` method adds: here the bytes have just been stored.
  EXPECT_EQ(keys_of(r.value()), (std::vector<std::string>{"hash", "name", "type", "size"}));
  EXPECT_EQ(*r->get("hash"), T(hash_of(base::to_bytes("movie"))));
  EXPECT_EQ(*r->get("name"), T("clip.MOV"));
  EXPECT_EQ(*r->get("type"), T("video/quicktime"));
  EXPECT_EQ(*r->get("size"), CborValue::uinteger(5));

  struct Case {
    const char* name;
    CborValue args;
    std::string message;  // a prefix for the missing file
  };
  // A file that cannot be opened answers 400 like the malformed calls, not 404. Its text goes on
  // after "open ", so prefixes are compared.
  const std::vector<Case> cases = {
      {"[]", CborValue::array({}), "expected [path: string]"},
      {"[5]", CborValue::array({CborValue::uinteger(5)}), "expected [path: string]"},
      {"a map", CborValue::map({{T("path"), T(p.string())}}), "args must be array"},
      {"a missing file", CborValue::array({T((dir_.path() / "none.png").string())}), "open "},
  };
  for (const auto& c : cases) {
    auto e = file_ingest_answer(*blobs_, c.args);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().code, 400) << c.name;
    EXPECT_EQ(e.error().text.rfind(c.message, 0), 0u) << c.name << ": " << e.error().text;
  }
}

}  // namespace
}  // namespace file_commands_test
}  // namespace files
