// File dialogs for the desktop commands: an open dialog (one file or
// several, optional named filters) and a save dialog (default file name).
//
// A dialog never blocks its caller: the provider hands the outcome to a
// DialogCallback at most once, from a thread of its own choosing. The
// outcome is the chosen paths, "cancelled" by the user, or "failed" with
// the reason the dialog could not be shown (for the user to read); a
// callback the provider destroys without calling reports "dropped", so a
// waiting command always learns that no answer will come.
//
// ZenityDialogs runs the `zenity` program found on PATH, one thread per
// dialog: exit 0 gives the paths and exit 1 a cancel, unless zenity said
// it could not open the display; that, a missing program, a crash or any
// other exit fails with the reason (zenity's last line on standard error
// where it gave one).
// ScriptedDialogs answers from a queue of outcomes, for tests.
//
// Thread safety: providers may be called from any thread; a callback may be
// invoked from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

struct DialogFilter {
  std::string name;                      // shown to the user ("files")
  std::vector<std::string> extensions;   // without the dot ("png")
};

struct OpenDialog {
  bool multiple = false;
  std::vector<DialogFilter> filters;
  std::string title;                     // empty: the program's default
};

struct SaveDialog {
  std::string default_name;
  std::vector<DialogFilter> filters;
  std::string title;
};

struct DialogOutcome {
  enum class Kind { chosen, cancelled, failed, dropped };
  Kind kind = Kind::dropped;
  std::vector<std::filesystem::path> paths;  // chosen only
  std::string reason;                        // failed only, never empty

  static DialogOutcome chosen(std::vector<std::filesystem::path> p) {
    return {Kind::chosen, std::move(p), {}};
  }
  static DialogOutcome cancelled() { return {Kind::cancelled, {}, {}}; }
  static DialogOutcome failed(std::string why) {
    return {Kind::failed, {}, why.empty() ? std::string("unknown error") : std::move(why)};
  }
  static DialogOutcome dropped() { return {Kind::dropped, {}, {}}; }
};

// Move-only, called at most once. Destroyed without a call, it delivers
// DialogOutcome::dropped() to its receiver.
class DialogCallback {
 public:
  DialogCallback() = default;
  explicit DialogCallback(std::function<void(DialogOutcome)> receiver)
      : receiver_(std::move(receiver)) {}
  DialogCallback(DialogCallback&& other) noexcept : receiver_(std::move(other.receiver_)) {
    other.receiver_ = nullptr;
  }
  DialogCallback& operator=(DialogCallback&& other) noexcept;
  DialogCallback(const DialogCallback&) = delete;
  DialogCallback& operator=(const DialogCallback&) = delete;
  ~DialogCallback();

  // Chosen paths (possibly none), a cancel or a failure; a second call
  // does nothing.
  void operator()(DialogOutcome outcome);

 private:
  std::function<void(DialogOutcome)> receiver_;
};

// A callback paired with a blocking wait for its outcome: for command tasks
// that wait for the user.
class DialogWait {
 public:
  DialogWait();
  DialogCallback callback();
  DialogOutcome wait();  // until chosen, cancelled or dropped

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<DialogOutcome> outcome;
  };
  std::shared_ptr<State> state_;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual void open(const OpenDialog& dialog, DialogCallback done) = 0;
  virtual void save(const SaveDialog& dialog, DialogCallback done) = 0;
};

class ZenityDialogs : public DialogProvider {
 public:
  // `program` is looked up on PATH when it has no slash.
  explicit ZenityDialogs(std::string program = "zenity");
  void open(const OpenDialog& dialog, DialogCallback done) override;
  void save(const SaveDialog& dialog, DialogCallback done) override;

  // The arguments (after the program name) a dialog is shown with.
  static std::vector<std::string> open_arguments(const OpenDialog& dialog);
  static std::vector<std::string> save_arguments(const SaveDialog& dialog);

 private:
  void run(std::vector<std::string> args, DialogCallback done);
  std::string program_;
};

// Answers each dialog with the next queued outcome, in order, on the
// caller's thread; with the queue empty, the callback is dropped. Records
// every request.
class ScriptedDialogs : public DialogProvider {
 public:
  struct Request {
    enum class Kind { open, save } kind;
    OpenDialog open;
    SaveDialog save;
  };

  void push(DialogOutcome outcome);
  std::vector<Request> requests() const;

  void open(const OpenDialog& dialog, DialogCallback done) override;
  void save(const SaveDialog& dialog, DialogCallback done) override;

 private:
  void answer(Request request, DialogCallback done);
  mutable std::mutex mu_;
  std::deque<DialogOutcome> queue_;
  std::vector<Request> requests_;
};

}  // namespace webshell
