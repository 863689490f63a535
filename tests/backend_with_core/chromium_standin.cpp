// Stands in for the browser the program starts. It records its arguments,
// its environment and its pid in the folder $STANDIN_RECORD, opens the page
// named by --app=file://…, follows it to the address it moves on to, as the
// browser would, keeps the cookie it is given there, follows that answer on
// to the page and loads it with the cookie. What it saw goes to "done" in
// the same folder, one fact a line; then it waits to be ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string record_dir;

void write_file(const std::string& name, const std::string& text) {
  std::ofstream out(record_dir + "/" + name + ".partial", std::ios::binary);
  out << text;
  out.close();
  std::rename((record_dir + "/" + name + ".partial").c_str(), (record_dir + "/" + name).c_str());
}

std::string percent_decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The text between `from` and the next `to` after it; empty when absent.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return "";
  at += from.size();
  size_t end = text.find(to, at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

struct Answer {
  int status = 0;
  std::string cookie;  // name=value of Set-Cookie
  std::string body;
};

Answer get(int port, const std::string& target, const std::string& cookie) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "Connection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (raw.size() > 12) a.status = std::atoi(raw.c_str() + 9);
  size_t head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  for (const char* name : {"\r\nSet-Cookie: ", "\r\nset-cookie: "}) {
    std::string c = between(head + "\r\n", name, "\r\n");
    if (!c.empty()) a.cookie = c.substr(0, c.find(';'));
  }
  if (head_end != std::string::npos) a.body = raw.substr(head_end + 4);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("STANDIN_RECORD");
  if (!dir) return 2;
  record_dir = dir;
  std::string args, env;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  for (char** e = environ; *e; ++e) env += std::string(*e) + "\n";
  write_file("args", args);
  write_file("env", env);
  write_file("pid", std::to_string(::getpid()) + "\n");

  std::ostringstream done;
  std::string address;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--app=", 0) == 0) address = a.substr(6);
  }
  if (address.rfind("file://", 0) == 0) {
    const std::string path = percent_decoded(address.substr(7));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) done << "launch-mode " << std::oct << (st.st_mode & 0777) << std::dec << "\n";
    std::ifstream in(path, std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string next = between(page, "location.replace(\"", "\")");
    const std::string origin = "http://127.0.0.1:";
    if (next.rfind(origin, 0) == 0) {
      const int port = std::atoi(next.c_str() + origin.size());
      const std::string target = next.substr(next.find('/', origin.size()));
      Answer auth = get(port, target, "");
      done << "auth " << auth.status << "\n";
      done << "cookie " << (auth.cookie.empty() ? "none" : "set") << "\n";
      done << "launch-page " << (::access(path.c_str(), F_OK) == 0 ? "left" : "gone") << "\n";
      const std::string then = between(auth.body, "location.replace(\"", "\")");
      done << "then " << then << "\n";
      if (!then.empty() && then[0] == '/') done << "page " << get(port, then, auth.cookie).status << "\n";
    }
  }
  write_file("done", done.str());
  for (;;) ::pause();
}
