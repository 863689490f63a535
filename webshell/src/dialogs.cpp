#include "webshell/dialogs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace webshell {

namespace {

// Between the paths of a multiple selection. A file name may hold a newline
// or a bar, but no one names a file with the unit separator.
constexpr char kSeparator = '\x1f';

void add_filters(std::vector<std::string>& args, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    if (f.extensions.empty()) continue;
    std::string arg = "--file-filter=" + f.name + " |";
    for (const auto& ext : f.extensions) arg += " *." + ext;
    args.push_back(std::move(arg));
  }
}

struct Ran {
  bool started = false;
  int status = -1;  // exit status when it exited normally
  std::string out;
};

Ran run_program(const std::string& program, const std::vector<std::string>& args) {
  Ran ran;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return ran;
  }
  ran.started = true;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      ran.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ran;
  }
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

}  // namespace

// ---- callbacks -------------------------------------------------------------

DialogCallback& DialogCallback::operator=(DialogCallback&& other) noexcept {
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

void DialogCallback::operator()(DialogOutcome outcome) {
  if (!receiver_) return;
  auto r = std::move(receiver_);
  receiver_ = nullptr;
  if (outcome.kind != DialogOutcome::Kind::chosen) outcome.paths.clear();
  r(std::move(outcome));
}

DialogWait::DialogWait() : state_(std::make_shared<State>()) {}

DialogCallback DialogWait::callback() {
  return DialogCallback([s = state_](DialogOutcome o) {
    std::lock_guard lock(s->mu);
    if (s->outcome) return;
    s->outcome = std::move(o);
    s->cv.notify_all();
  });
}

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

void ZenityDialogs::run(std::vector<std::string> args, DialogCallback done) {
  std::thread([program = program_, args = std::move(args), done = std::move(done)]() mutable {
    Ran ran = run_program(program, args);
    if (!ran.started || ran.status < 0) return;  // `done` is dropped
    if (ran.status == 1) {
      done(DialogOutcome::cancelled());
      return;
    }
    if (ran.status != 0) return;
    std::string out = std::move(ran.out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    std::vector<std::filesystem::path> paths;
    size_t start = 0;
    while (start <= out.size() && !out.empty()) {
      size_t sep = out.find(kSeparator, start);
      std::string one = out.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      if (!one.empty()) paths.emplace_back(one);
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    done(DialogOutcome::chosen(std::move(paths)));
  }).detach();
}

// ---- scripted --------------------------------------------------------------

void ScriptedDialogs::push(DialogOutcome outcome) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(outcome));
}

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
