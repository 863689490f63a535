/*
 * Runs command-line tools, opens database files directly and builds small values for the
 * persistence tests. run_tool passes input and output through files in a temporary folder and
 * waits for the child to end. RawDb owns one SQLite handle, keyed on opening if a key is given;
 * exec reports failures by result code, while column and scalar throw. The byte builders repeat
 * one fill value, so equal fills give equal keys or ids.
 */
#include "sql_test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/hex.hpp"
#include "sorv-testing/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program; it hands the child this process's
// environment.
extern char** environ;

namespace persistence_test {

// Files take the place of pipes, so a large output can't block the child while the parent waits.
// If the program can't be started, exit_code stays -1 and out says so.
CommandResult run_tool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input) {
  sorv_test::TempDir dir;
  const auto in_path = dir / "stdin";
  const auto out_path = dir / "stdout";
  {
    // The block closes the stream, which flushes the input to disk before the child opens the
    // file.
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the action that opens descriptor 1; stderr then shares the output file with
  // stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which outlive the spawn. The list has to end with
  // a null pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  CommandResult result;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    result.out = "cannot start " + program;
    return result;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream out(out_path, std::ios::binary);
  std::stringstream ss;
  ss << out.rdbuf();
  result.out = ss.str();
  return result;
}

std::string raw_key_pragma(const base::Bytes& key) {
  return "PRAGMA key = \"x'" + base::to_hex(key) + "'\";";
}

base::Bytes key_of(uint8_t fill) { return base::Bytes(32, fill); }

base::Id32 id_of(uint8_t fill) {
  base::Id32 id;
  id.fill(fill);
  return id;
}

base::Bytes hex_bytes(const std::string& hex) {
  auto b = base::from_hex(hex);
  // Throws so that a typing error in a test's hex stops that test.
  if (!b) throw std::runtime_error("bad hex in test: " + hex);
  return *b;
}

RawDb::RawDb(const std::filesystem::path& path, const base::Bytes* key) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open " + path.string());
  }
  if (key != nullptr && exec(raw_key_pragma(*key)) != SQLITE_OK) {
    throw std::runtime_error("key " + path.string());
  }
}

RawDb::~RawDb() { sqlite3_close(db_); }

int RawDb::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  // SQLite sets msg only on failure, so a successful call clears the previous error text.
  error_ = msg != nullptr ? msg : "";
  sqlite3_free(msg);
  return rc;
}

// Throws both for SQL that can't be prepared and for a failure between rows. The last result code
// is kept because the loop ends in the same way for the end of the data and for an error.
std::vector<std::string> RawDb::column(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error("prepare " + sql + ": " + sqlite3_errmsg(db_));
  }
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error("step " + sql + ": " + sqlite3_errmsg(db_));
  return out;
}

// Needs exactly one row. A null arrives as the text "NULL", which stoll rejects with an exception.
int64_t RawDb::scalar(const std::string& sql) {
  auto rows = column(sql);
  if (rows.size() != 1) throw std::runtime_error("expected one row: " + sql);
  return std::stoll(rows[0]);
}

}  // namespace persistence_test

namespace persistence_test {

// The list is taken by value and moved on, so callers can pass a braced list or move in a vector
// they have built.
store::Document doc_of(std::vector<std::pair<std::string, cbor::CborValue>> entries) {
  return store::Document(cbor::cbor_map_from_pairs(std::move(entries)));
}

}  // namespace persistence_test
