// A small HTML tokenizer for pages we generate or inline: start and end
// tags with their attributes, raw text of script and style elements,
// comments and declarations, and text. Every token keeps its bytes, so a
// page renders back unchanged except for the tokens a caller rewrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::html {

struct Attr {
  std::string name;   // lower case
  std::string value;  // entities decoded
};

struct Token {
  enum Kind { Text, StartTag, EndTag, Comment };  // Comment: also <!DOCTYPE …> and <?…>
  Kind kind = Text;
  std::string raw;   // the bytes as written; what Render writes unless rewritten
  std::string name;  // tags: the name in lower case
  std::vector<Attr> attrs;
  bool selfClosing = false;
  bool rewritten = false;  // a tag rendered from name and attrs; text from raw

  const Attr* Find(std::string_view attr) const;
  void Remove(std::string_view attr);
};

// The tokens of a page. Inside script, style, title and textarea elements
// everything up to the matching end tag is one Text token (present even
// when empty); markup that does not close (a "<" without a tag, a tag cut
// by the end of the text) is text.
std::vector<Token> Tokenize(std::string_view page);

// The page again: raw bytes, or for rewritten tags "<name a="v">" with the
// values escaped.
std::string Render(const std::vector<Token>& tokens);

}  // namespace web::html
