#include "webshell/dialogs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace webshell {

namespace {

// Between the paths of a multiple selection. A file name may hold a newline
// or a bar, but no one names a file with the unit separator.
constexpr char kSeparator = '\x1f';

// The name Images with extensions png and jpg gives "--file-filter=Images | *.png *.jpg". A filter
// without extensions would match nothing and is left out.
void add_filters(std::vector<std::string>& args, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    if (f.extensions.empty()) continue;
    std::string arg = "--file-filter=" + f.name + " |";
    for (const auto& ext : f.extensions) arg += " *." + ext;
    args.push_back(std::move(arg));
  }
}

// The defaults carry meaning: no spawn error, `exited` false and status -1 together say that
// waiting for the child failed, and outcome_of() reports it so.
struct Ran {
  int spawn_error = 0;  // errno of a program that could not start
  bool exited = false;  // ended by exit rather than by a signal
  int status = -1;      // the exit status, or the signal's number
  std::string out;
  std::string err;
};

// Reads both pipes to their ends together, so neither a long answer nor a
// chatty standard error can fill its pipe while the other is waited on.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so the finished pipe no longer wakes the loop. The
        // descriptor itself is closed by run_program().
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

Ran run_program(const std::string& program, const std::vector<std::string>& args) {
  Ran ran;
  int out[2];
  int err[2];
  // Dialogs run on threads of their own, so another child may be started at the same moment.
  // Without O_CLOEXEC it could inherit the write ends, and drain() would not see the end until
  // that child exits too. The dup2 actions below clear the flag on the copies this child needs.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ran.spawn_error = errno;
    return ran;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    ran.spawn_error = errno;
    close(out[0]);
    close(out[1]);
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // posix_spawnp wants char* but does not write to the strings. The pointers refer to `program`
  // and `args`, which outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed before drain(), which otherwise never reaches the end
  // of either pipe.
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) {
    ran.spawn_error = rc;
    close(out[0]);
    close(err[0]);
    return ran;
  }
  drain(out[0], err[0], ran.out, ran.err);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Waiting comes after drain(): a child blocked on a full pipe would never exit. A signal that
  // interrupts the wait just repeats it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ran;
  }
  if (WIFEXITED(status)) {
    ran.exited = true;
    ran.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ran.status = WTERMSIG(status);
  }
  return ran;
}

// A line of GTK's standard error without its "(zenity:123): Gtk-WARNING
// **: 09:29:29.510: " lead and trailing colons, cut to a length a message
// can show.
std::string plain_line(std::string line) {
  // "(zenity:123): Gtk-WARNING **: 09:29:29.510: cannot open display: " loses everything through
  // "**: ", then the 14 characters of the time stamp, then the trailing colon and space, leaving
  // "cannot open display".
  if (size_t stars = line.find("**: "); stars != std::string::npos) {
    line.erase(0, stars + 4);
    // A time stamp "hh:mm:ss.mmm: " may follow.
    if (line.size() > 14 && line[2] == ':' && line[5] == ':' && line[12] == ':' && line[13] == ' ') line.erase(0, 14);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ':' || line.back() == '\r')) line.pop_back();
  constexpr size_t kMost = 300;
  if (line.size() > kMost) line.resize(kMost);
  return line;
}

// The last non-empty line of `text` that holds `needle` (any, when empty),
// made plain; empty when there is none.
std::string last_line(const std::string& text, std::string_view needle = {}) {
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = plain_line(text.substr(start, end - start));
    // An empty needle is found at position 0 of any line, so the same test serves both uses. Later
    // matches overwrite earlier ones.
    if (!line.empty() && line.find(needle) != std::string::npos) found = std::move(line);
    start = end + 1;
  }
  return found;
}

// What a finished zenity run means. GTK exits with status 1, as a cancel
// does, when it cannot open the display; only its message tells them apart.
DialogOutcome outcome_of(const std::string& program, Ran ran) {
  // The checks go from the earliest failure to the latest: not started, not waited for, killed by
  // a signal, exit status. Standard output is read only after status 0.
  const std::string name = std::filesystem::path(program).filename().string();
  if (ran.spawn_error != 0) return DialogOutcome::failed("cannot start " + name + ": " + std::generic_category().message(ran.spawn_error));
  if (!ran.exited) {
    if (ran.status < 0) return DialogOutcome::failed(name + " could not be waited for");
    return DialogOutcome::failed(name + " ended by signal " + std::to_string(ran.status));
  }
  if (ran.status == 1) {
    const std::string display = last_line(ran.err, "cannot open display");
    return display.empty() ? DialogOutcome::cancelled() : DialogOutcome::failed(name + ": " + display);
  }
  if (ran.status != 0) {
    const std::string said = last_line(ran.err);
    return DialogOutcome::failed(said.empty() ? name + " exited with status " + std::to_string(ran.status)
                                              : name + ": " + said);
  }
  std::string out = std::move(ran.out);
  // Only the one newline that ends zenity's output is removed, so a newline inside or at the end
  // of a file name survives.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::vector<std::filesystem::path> paths;
  size_t start = 0;
  // "/a", the separator and "/b" give two paths. Empty pieces are skipped, and empty output gives
  // a chosen outcome without paths.
  while (start <= out.size() && !out.empty()) {
    size_t sep = out.find(kSeparator, start);
    std::string one = out.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!one.empty()) paths.emplace_back(one);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return DialogOutcome::chosen(std::move(paths));
}

}  // namespace

// ---- callbacks -------------------------------------------------------------

DialogCallback& DialogCallback::operator=(DialogCallback&& other) noexcept {
  // The receiver held so far is told "dropped" before it is replaced, as it is in the destructor.
  if (this != &other) {
    if (receiver_) receiver_(DialogOutcome::dropped());
    receiver_ = std::move(other.receiver_);
    other.receiver_ = nullptr;
  }
  return *this;
}

DialogCallback::~DialogCallback() {
  if (receiver_) receiver_(DialogOutcome::dropped());
}

// The receiver is taken out before the call, so further calls and the destructor do nothing. Paths
// are cleared unless the kind is `chosen`, so receivers see paths with that kind only.
void DialogCallback::operator()(DialogOutcome outcome) {
  if (!receiver_) return;
  auto r = std::move(receiver_);
  receiver_ = nullptr;
  if (outcome.kind != DialogOutcome::Kind::chosen) outcome.paths.clear();
  r(std::move(outcome));
}

DialogWait::DialogWait() : state_(std::make_shared<State>()) {}

DialogCallback DialogWait::callback() {
  // The callback shares ownership of the state, so it may be answered after the DialogWait is
  // gone. The first outcome stays.
  return DialogCallback([s = state_](DialogOutcome o) {
    std::lock_guard lock(s->mu);
    if (s->outcome) return;
    s->outcome = std::move(o);
    s->cv.notify_all();
  });
}

// Blocks until the callback is called or destroyed, so it must not run on the thread that has to
// do either. The outcome is copied, and a second wait() returns the same one.
DialogOutcome DialogWait::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->outcome.has_value(); });
  return *state_->outcome;
}

// ---- zenity ----------------------------------------------------------------

ZenityDialogs::ZenityDialogs(std::string program) : program_(std::move(program)) {}

std::vector<std::string> ZenityDialogs::open_arguments(const OpenDialog& d) {
  std::vector<std::string> args{"--file-selection"};
  if (!d.title.empty()) args.push_back("--title=" + d.title);
  if (d.multiple) {
    args.push_back("--multiple");
    args.push_back(std::string("--separator=") + kSeparator);
  }
  add_filters(args, d.filters);
  return args;
}

std::vector<std::string> ZenityDialogs::save_arguments(const SaveDialog& d) {
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite"};
  if (!d.title.empty()) args.push_back("--title=" + d.title);
  if (!d.default_name.empty()) args.push_back("--filename=" + d.default_name);
  add_filters(args, d.filters);
  return args;
}

void ZenityDialogs::open(const OpenDialog& dialog, DialogCallback done) {
  run(open_arguments(dialog), std::move(done));
}

void ZenityDialogs::save(const SaveDialog& dialog, DialogCallback done) {
  run(save_arguments(dialog), std::move(done));
}

// The thread is detached and owns copies of all it uses, so the ZenityDialogs object may be
// destroyed while a dialog is open. The receiver is called on that thread, not on the caller's.
void ZenityDialogs::run(std::vector<std::string> args, DialogCallback done) {
  std::thread([program = program_, args = std::move(args), done = std::move(done)]() mutable {
    done(outcome_of(program, run_program(program, args)));
  }).detach();
}

// ---- scripted --------------------------------------------------------------

void ScriptedDialogs::push(DialogOutcome outcome) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(outcome));
}

// A copy taken under the lock, so later dialogs do not change it.
std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedDialogs::open(const OpenDialog& dialog, DialogCallback done) {
  answer(Request{Request::Kind::open, dialog, {}}, std::move(done));
}

void ScriptedDialogs::save(const SaveDialog& dialog, DialogCallback done) {
  answer(Request{Request::Kind::save, {}, dialog}, std::move(done));
}

void ScriptedDialogs::answer(Request request, DialogCallback done) {
  std::optional<DialogOutcome> next;
  {
    // The lock covers only the record and the queue. `done` is called after it is released, so a
    // receiver may push an outcome or open the next dialog.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (!next || next->kind == DialogOutcome::Kind::dropped) return;  // dropped with `done`
  done(std::move(*next));
}

}  // namespace webshell
