#include "str/str.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace str {

namespace {

// "invalid argument", standing for EINVAL so that callers comparing codes
// find it too.
class InvalidArgument final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "invalid argument"; }
  std::error_code Code() const override { return std::make_error_code(std::errc::invalid_argument); }
};

// A system error in the lower-case form of the program's messages
// ("no such file or directory"), keeping its code.
class SysError final : public base::ErrorImpl {
 public:
  explicit SysError(int errnum) : errnum_(errnum) {}
  std::string Message() const override {
    std::string m = std::strerror(errnum_);
    // Only an initial followed by no second capital is lowered, so "Is a directory" becomes "is a
    // directory" but a message starting with an acronym keeps its case.
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
      m[0] = static_cast<char>(m[0] - 'A' + 'a');
    }
    return m;
  }
  // The generic category makes the code compare equal to std::errc values, as the one of
  // InvalidArgument does.
  std::error_code Code() const override { return {errnum_, std::generic_category()}; }

 private:
  int errnum_;
};

base::Error sysError(int errnum) { return base::Error(std::make_shared<SysError>(errnum)); }

}  // namespace

const base::Error ErrInvalid(std::make_shared<InvalidArgument>());

base::Error SysError(int errnum) { return sysError(errnum); }

// ---- Spacer

Spacer::Spacer(base::Writer* writer, bool discard, base::Duration delay, Message message)
    : Spacer(writer, discard, delay, std::move(message), [] { return base::Clock::now(); }) {}

Spacer::Spacer(base::Writer* writer, bool discard, base::Duration delay, Message message, Now now)
    : writer_(writer),
      discard_(discard),
      delay_(delay),
      message_(message ? std::move(message) : Message(SpacerNewLine)),
      now_(std::move(now)) {}

base::Result<std::size_t> Spacer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto now = now_();
  // Measured from the start of the previous write. Before the first write last_ holds no real
  // time, which is why notFirst_ is tested along with the pause.
  base::Duration pause = now - last_;
  last_ = now;
  if (notFirst_ && pause >= delay_) {
    // The separator is not part of the returned count, which covers data alone. If it can't be
    // written, data is not written either.
    auto r = writer_->Write(message_(pause));
    if (!r.ok()) {
      notFirst_ = true;
      return r;
    }
  }
  notFirst_ = true;
  if (discard_) return data.size();
  return writer_->Write(data);
}

base::Error Spacer::Close() {
  std::lock_guard lock(mu_);
  notFirst_ = false;
  last_ = now_();
  // The writer is not owned: it is closed only if it can be closed at all, and the Spacer can be
  // used again afterwards as if new.
  if (auto* closer = dynamic_cast<base::WriteCloser*>(writer_)) return closer->Close();
  return {};
}

std::string SpacerNewLine(base::Duration) { return "\n"; }

// ---- SmartFile

SmartFile::~SmartFile() {
  if (!isstd_ && fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t> SmartFile::Write(std::string_view data) {
  if (fd_ < 0) return ErrInvalid;
  std::size_t done = 0;
  // write may take only part of the data, so the rest is offered again until all of it is out.
  // Empty data on an open file returns 0 without a system call.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Error SmartFile::Close() {
  if (isstd_) return {};
  if (fd_ < 0) return ErrInvalid;
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor closes a number
  // the system may have given to another file by then.
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return sysError(errno);
  return {};
}

base::Error SmartFile::Sync() {
  if (fd_ < 0) return ErrInvalid;
  if (::fsync(fd_) != 0) return sysError(errno);
  return {};
}

bool SmartFile::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

base::Result<std::unique_ptr<SmartFile>> FileCreate(const std::string& name) {
  if (name == "-") return std::make_unique<SmartFile>(STDOUT_FILENO, true);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Wrapf(sysError(errno), "open %s: %w", name.c_str());
  return std::make_unique<SmartFile>(fd, false);
}

// ---- ToArgv

base::Result<std::vector<std::string>> ToArgv(std::string_view line) {
  // Between is outside any argument, InArg inside one, and InQuotes inside a quoted part of one.
  // For example a"b c"d passes through InArg, InQuotes and InArg again and gives the single
  // argument "ab cd".
  enum class State { Between, InArg, InQuotes };
  State state = State::Between;
  char quote = 0;
  std::string arg;
  std::vector<std::string> argv;

  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Handled ahead of the states, so a backslash takes the next character literally inside both
    // kinds of quotes too. Between arguments it starts a new one: an escaped space alone is an
    // argument of one space.
    if (c == '\\') {
      if (state == State::Between) {
        arg.clear();
        state = State::InArg;
      }
      if (i + 1 == line.size()) return base::NewError("escape character at end string");
      arg += line[++i];
      continue;
    }
    switch (state) {
      case State::Between:
        if (c == ' ' || c == '\t') break;
        arg.clear();
        if (c == '"' || c == '\'') {
          quote = c;
          state = State::InQuotes;
        } else {
          arg += c;
          state = State::InArg;
        }
        break;
      case State::InArg:
        if (c == ' ' || c == '\t') {
          argv.push_back(std::move(arg));
          arg.clear();
          state = State::Between;
        } else if (c == '"' || c == '\'') {
          quote = c;
          state = State::InQuotes;
        } else {
          arg += c;
        }
        break;
      case State::InQuotes:
        if (c == quote) {
          // Back to InArg rather than Between: text right after the quote joins the same argument,
          // and "" yields an empty argument instead of vanishing.
          state = State::InArg;
        } else {
          arg += c;
        }
        break;
    }
  }

  if (state == State::InQuotes) return base::NewError("starting quote has no ending quote");
  if (state == State::InArg) argv.push_back(std::move(arg));
  return argv;
}

// ---- Fields

namespace {

// The length of the white-space character (Unicode White_Space) at the start
// of s, or 0 when s does not start with one.
size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0, the two white-space characters that take two bytes in UTF-8.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  uint32_t r = 0;
  if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    // Joins the 4, 6 and 6 payload bits of a three-byte sequence: E2 80 83 gives 0x2003, which is
    // a space. For other bytes r stays 0 and matches nothing.
    r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  bool space = r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
               r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? 3 : 0;
}

void trimLeadingSpace(std::string_view& s) {
  while (size_t n = spaceLength(s)) s.remove_prefix(n);
}

}  // namespace

std::vector<std::string> Fields(std::string_view text) {
  // One record: the first line, without its line end; an empty one is no
  // record at all.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return {};

  std::vector<std::string> fields;
  while (true) {
    // Runs of spaces therefore count as one separator. A separator at the end still opens a last,
    // empty field: "a " gives "a" and "".
    trimLeadingSpace(line);
    if (line.empty() || line.front() != '"') {
      size_t sep = line.find(' ');
      std::string_view field = line.substr(0, sep);
      if (field.find('"') != std::string_view::npos) return {};  // bare quote
      fields.emplace_back(field);
      if (sep == std::string_view::npos) return fields;
      line.remove_prefix(sep + 1);
      continue;
    }
    // A quoted field: "" stands for one quote; the closing quote must be
    // followed by the separator or the end of the line.
    line.remove_prefix(1);
    std::string field;
    while (true) {
      // Each round takes the text up to the next quote. With "a""b" the first round adds a, the
      // doubled quote adds one quote, and the second round adds b and ends the field.
      size_t q = line.find('"');
      if (q == std::string_view::npos) return {};  // no closing quote
      field.append(line.substr(0, q));
      line.remove_prefix(q + 1);
      if (!line.empty() && line.front() == '"') {
        field += '"';
        line.remove_prefix(1);
        continue;
      }
      break;
    }
    fields.push_back(std::move(field));
    if (line.empty()) return fields;
    if (line.front() != ' ') return {};  // text after the closing quote
    line.remove_prefix(1);
  }
}

}  // namespace str
