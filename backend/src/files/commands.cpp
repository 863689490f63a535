/*
 * Carries out the page's file and backup commands. Arguments are first read into a small record;
 * where the user must choose a place, a dialog is shown and waited for; its outcome is sorted into
 * error, cancelled or chosen; and for picking and exporting, the file work then runs as a blocking
 * job that the command joins. A failure at any step ends the command with an error, while a
 * cancelled dialog is a normal answer: an empty list from files_pick, null from the others.
 */
#include "files/commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "files/command_args.hpp"
#include "files/files.hpp"
#include "files/picked_path.hpp"

namespace files {

namespace {

// Waits for the user; the worker's slot goes to a stand-in meanwhile.
webshell::DialogOutcome wait_for(webshell::DialogWait& wait) {
  base::BlockingRegion region;
  return wait.wait();
}

// Turns the provider's callback into an ordinary call: the outcome arrives through the callback of
// `wait`, and the function returns once it is there.
webshell::DialogOutcome show_open(webshell::DialogProvider& dialogs, const webshell::OpenDialog& dialog) {
  webshell::DialogWait wait;
  dialogs.open(dialog, wait.callback());
  return wait_for(wait);
}

webshell::DialogOutcome show_save(webshell::DialogProvider& dialogs, const webshell::SaveDialog& dialog) {
  webshell::DialogWait wait;
  dialogs.save(dialog, wait.callback());
  return wait_for(wait);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::vector<webshell::DialogFilter> backup_filters() { return {{kBackupFilterName, {kBackupExtension}}}; }

// A dialog that gave no choice through no act of the user's: the text the
// page shows, or nothing when the user chose or cancelled.
std::optional<std::string> unanswered(const webshell::DialogOutcome& outcome, const char* dropped) {
  using Kind = webshell::DialogOutcome::Kind;
  // A failure carries its own reason, while a dropped dialog has none, so the caller supplies the
  // text that fits an open or a save dialog.
  if (outcome.kind == Kind::failed) return kDialogFailed + outcome.reason;
  if (outcome.kind == Kind::dropped) return std::string(dropped);
  return std::nullopt;
}

// The answer of a backup dialog: the one chosen location's text, or null.
base::Result<nlohmann::json> backup_answer(const webshell::DialogOutcome& outcome, const char* dropped) {
  using Kind = webshell::DialogOutcome::Kind;
  if (auto why = unanswered(outcome, dropped)) return base::err(*why);
  // The test for empty paths also protects the `front()` below, which needs at least one element.
  if (outcome.kind == Kind::cancelled || outcome.paths.empty()) return nlohmann::json(nullptr);
  QTRY(std::string text, files::picked_path_text(PickedPath::from_path(outcome.paths.front())));
  return nlohmann::json(std::move(text));
}

// The commands' named arguments, each read into its record.
struct PathArgs {
  std::string path;
};
struct PickArgs {
  bool multiple = false;
  // Absent or null: none.
  std::optional<std::vector<std::string>> filters;
};
struct ExportArgs {
  std::string hash;
  std::string name;
};
struct SaveArgs {
  std::string name;
};

const CommandArgs<PathArgs>& path_args() {
  // `required` returns a reference to the temporary it was called on, and plain `auto` copies it
  // into the static; `auto&` would leave a dangling reference. The static is built once, on first
  // use, and C++ makes that initialization thread-safe.
  static const auto reader = CommandArgs<PathArgs>().required("path", &PathArgs::path);
  return reader;
}
const CommandArgs<PickArgs>& pick_args() {
  static const auto reader =
      CommandArgs<PickArgs>().required("multiple", &PickArgs::multiple).optional("filters", &PickArgs::filters);
  return reader;
}
const CommandArgs<ExportArgs>& export_args() {
  // Fields are read in this order, so when both keys are missing the page is told about `hash`.
  static const auto reader =
      CommandArgs<ExportArgs>().required("hash", &ExportArgs::hash).required("name", &ExportArgs::name);
  return reader;
}
const CommandArgs<SaveArgs>& save_args() {
  static const auto reader = CommandArgs<SaveArgs>().required("name", &SaveArgs::name);
  return reader;
}

}  // namespace

nlohmann::json file_meta_json(const blobstore::FileMeta& meta) {
  nlohmann::json j = nlohmann::json::object();
  j["hash"] = meta.hash;
  j["name"] = meta.name;
  j["type"] = meta.type;
  j["size"] = meta.size;
  return j;
}

// A raw body wins, even an empty one, and `args` is then not looked at. Otherwise `args` must be
// an array of numbers from 0 to 255, and one bad element refuses the whole input.
base::Result<base::Bytes> ingest_body_bytes(const std::optional<base::Bytes>& body, const nlohmann::json& args) {
  if (body) return *body;
  if (!args.is_array()) return base::err("files_ingest_bytes expects raw bytes or a byte array");
  base::Bytes out;
  out.reserve(args.size());
  for (const auto& v : args) {
    // The JSON library stores integers as either unsigned or signed, so both kinds are tested. 255
    // passes; 256, -1 and the fraction type, even as 1.0, leave `byte` false.
    bool byte = false;
    if (v.is_number_unsigned()) {
      byte = v.get<uint64_t>() <= 255;
    } else if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      byte = n >= 0 && n <= 255;
    }
    if (!byte) return base::err("files_ingest_bytes: non-byte value in JSON array");
    out.push_back(static_cast<uint8_t>(v.get<uint64_t>()));
  }
  return out;
}

// Gives the header's text only when every character is a tab or printable ASCII. One other byte
// empties the whole value instead of being cut out, so a name with an accented letter in UTF-8
// comes back as an empty text, just like a missing header.
std::string plain_header(const std::string* value) {
  if (!value) return {};
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

base::Result<nlohmann::json> files_ingest(const blobstore::BlobStore& blobs, const nlohmann::json& args) {
  QTRY(PathArgs a, path_args().read(args));
  QTRY(blobstore::FileMeta meta, blobs.ingest_path(a.path));
  return file_meta_json(meta);
}

base::Result<nlohmann::json> files_ingest_bytes(const blobstore::BlobStore& blobs,
                                                const std::optional<base::Bytes>& body, const nlohmann::json& args,
                                                const std::string* name_header, const std::string* type_header) {
  QTRY(base::Bytes bytes, ingest_body_bytes(body, args));
  QTRY(blobstore::FileMeta meta, blobs.ingest_bytes(bytes, plain_header(name_header), plain_header(type_header)));
  return file_meta_json(meta);
}

base::Result<nlohmann::json> files_pick(webshell::DialogProvider& dialogs,
                                        std::shared_ptr<const blobstore::BlobStore> blobs,
                                        const nlohmann::json& args) {
  QTRY(PickArgs a, pick_args().read(args));
  webshell::OpenDialog dialog;
  dialog.multiple = a.multiple;
  // All the page's entries go into one filter named `files`. An absent, null or empty list adds no
  // filter.
  if (a.filters && !a.filters->empty()) dialog.filters.push_back({"files", std::move(*a.filters)});
  webshell::DialogOutcome outcome = show_open(dialogs, dialog);
  if (auto why = unanswered(outcome, kPickerClosed)) return base::err(*why);
  if (outcome.kind == webshell::DialogOutcome::Kind::cancelled || outcome.paths.empty())
    return nlohmann::json::array();
  // A single selection answers at most one record, whatever the dialog gave.
  if (!a.multiple) outcome.paths.resize(1);

  // The job holds its own share of the store and takes the paths over, so it does not refer to
  // this function's locals.
  auto job = base::Runtime::global().spawn_blocking(
      [blobs, paths = std::move(outcome.paths)]() -> base::Result<nlohmann::json> {
        nlohmann::json records = nlohmann::json::array();
        for (const auto& p : paths) {
          // The first file that fails ends the job with its error. The page then gets no records,
          // though files earlier in the list have already been ingested.
          QTRY(blobstore::FileMeta meta, ingest_picked(*blobs, PickedPath::from_path(p)));
          records.push_back(file_meta_json(meta));
        }
        return records;
      });
  auto joined = base::block_on(std::move(job));
  // This covers only a job that could not be joined. An error from the ingest itself sits inside
  // the joined value and is returned as it is.
  if (!joined.ok()) return joined.error().prefixed("ingest join: ");
  return std::move(joined).value();
}

base::Result<nlohmann::json> files_export(webshell::DialogProvider& dialogs,
                                          std::shared_ptr<const blobstore::BlobStore> blobs,
                                          const nlohmann::json& args) {
  QTRY(ExportArgs a, export_args().read(args));
  const std::string& hash = a.hash;
  // Both the format and the presence of the file are checked before the dialog opens, so the user
  // is not asked where to save something that cannot be exported. Capital hex digits pass this
  // test.
  for (char c : hash)
    if (!is_hex_digit(c)) return base::err("files_export: invalid hash");
  if (!blobs->has(hash)) return base::err("files_export: file not held locally");

  webshell::SaveDialog dialog;
  dialog.default_name = a.name;
  webshell::DialogOutcome outcome = show_save(dialogs, dialog);
  if (auto why = unanswered(outcome, kSaveClosed)) return base::err(*why);
  if (outcome.kind == webshell::DialogOutcome::Kind::cancelled || outcome.paths.empty())
    return nlohmann::json(nullptr);

  const PickedPath destination = PickedPath::from_path(outcome.paths.front());
  // The job reports only whether the export worked, so the text for the page is made here and
  // returned once the job has succeeded.
  const std::string text = location_text(destination);
  auto job = base::Runtime::global().spawn_blocking(
      [blobs, hash, destination] { return export_task(*blobs, hash, destination); });
  auto joined = base::block_on(std::move(job));
  if (!joined.ok()) return joined.error().prefixed("files_export: join: ");
  // The outer result said that the job ran; this inner one says whether the export succeeded.
  if (!joined->ok()) return std::move(joined->error());
  return nlohmann::json(text);
}

// Only asks for a location and answers its text; nothing is written here.
base::Result<nlohmann::json> backup_pick_save(webshell::DialogProvider& dialogs, const nlohmann::json& args) {
  QTRY(SaveArgs a, save_args().read(args));
  webshell::SaveDialog dialog;
  dialog.default_name = std::move(a.name);
  dialog.filters = backup_filters();
  return backup_answer(show_save(dialogs, dialog), kSaveClosed);
}

base::Result<nlohmann::json> backup_pick_open(webshell::DialogProvider& dialogs) {
  webshell::OpenDialog dialog;
  // backup_answer reads only the first path, so the dialog must not offer more than one.
  dialog.multiple = false;
  dialog.filters = backup_filters();
  return backup_answer(show_open(dialogs, dialog), kPickerClosed);
}

}  // namespace files
