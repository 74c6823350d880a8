#include "server/web/pages.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/core.h>

#include <kainjow/mustache.hpp>
#include <re2/re2.h>

#include "base/text.hpp"
#include "server/web/assets.hpp"

namespace kiv::web {

namespace mu = kainjow::mustache;

namespace {

constexpr int kMaxPartialDepth = 8;

// Splits partials.html at its `{{!partial NAME}}` lines; text before the first is a comment.
std::map<std::string, std::string> splitPartials(const std::string& text) {
  static const RE2 marker(R"(^\s*\{\{!partial ([a-z_]+)\}\}\s*$)");
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::string name;
    if (RE2::FullMatch(line, marker, &name)) {
      if (out.count(name)) throw std::runtime_error("partial " + name + " defined twice");
      current = &out[name];
    } else if (current) {
      *current += line + "\n";
    }
    start = end + 1;
  }
  return out;
}

// Pastes every `{{> name}}` (and `{{> name word}}`) of the text, recursively.
std::string paste(const std::string& text, const std::map<std::string, std::string>& partials, int depth) {
  if (depth > kMaxPartialDepth) throw std::runtime_error("partials nest too deep (a partial that includes itself?)");
  static const RE2 ref(R"((\{\{>\s*([a-z_]+)(?:\s+([a-z0-9_-]+))?\s*\}\}))");
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece whole, name, word;
  const char* done = text.data();
  while (RE2::FindAndConsume(&input, ref, &whole, &name, &word)) {
    out.append(done, whole.data() - done);
    auto it = partials.find(std::string(name));
    if (it == partials.end()) throw std::runtime_error("unknown partial " + std::string(name));
    std::string body = it->second;
    if (!word.empty()) {
      std::string literal(word);
      size_t at = 0;
      while ((at = body.find("{{.}}", at)) != std::string::npos) {
        body.replace(at, 5, literal);
        at += literal.size();
      }
    }
    out += paste(body, partials, depth + 1);
    done = whole.data() + whole.size();
    word = re2::StringPiece();
  }
  out.append(done, text.data() + text.size() - done);
  return out;
}

// Raw output only for values whose name says they hold HTML the handler built; no changed
// delimiters, which would hide tags from this check.
void checkEscaping(const std::string& text) {
  static const RE2 raw(R"(\{\{\{\s*([^}\s]*)\s*\}\}\}|\{\{&\s*([^}\s]*)\s*\}\})");
  re2::StringPiece input(text);
  std::string a, b;
  while (RE2::FindAndConsume(&input, raw, &a, &b)) {
    std::string name = a.empty() ? b : a;
    if (!name.ends_with("HTML")) throw std::runtime_error("raw output of " + name + " (only names ending in HTML)");
  }
  if (text.find("{{=") != std::string::npos) throw std::runtime_error("changed delimiters are not allowed");
}

// The template's value: null and "" are false (mustache treats every string as true),
// numbers are text.
mu::data toData(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return mu::data(false);
    case nlohmann::json::value_t::boolean:
      return mu::data(value.get<bool>());
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return s.empty() ? mu::data(false) : mu::data(s);
    }
    case nlohmann::json::value_t::number_integer:
      return mu::data(std::to_string(value.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return mu::data(std::to_string(value.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return mu::data(value.dump());
    case nlohmann::json::value_t::array: {
      mu::data list{mu::data::type::list};
      for (const auto& item : value) list.push_back(toData(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      mu::data object{mu::data::type::object};
      for (const auto& [key, item] : value.items()) object.set(key, toData(item));
      return object;
    }
    default:
      return mu::data(false);
  }
}

// Every value a page prints is HTML-escaped, and each invisible character in it (isInvisible)
// is left as a marker, private-use U+E000, its hex code point, U+E001, that the drawn page
// resolves by where it stands (resolveInvisible). The two private-use characters are marked
// themselves, so a marker in a drawn page always comes from here.
constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001

std::string escapeValue(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8Length(text, i);
    if (len > 0) {
      uint32_t cp = decodeUTF8(text, i, len);
      if (isInvisible(cp) || cp == 0xE000 || cp == 0xE001) {
        out += kMarkOpen;
        out += fmt::format("{:X}", cp);
        out += kMarkClose;
        i += len;
        continue;
      }
    } else {
      len = 1;
    }
    for (char c : std::string_view(text).substr(i, len)) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
      }
    }
    i += len;
  }
  return out;
}

// The drawn page with its invisible-character markers resolved. Where the text is shown (the
// page's text, hover titles, labels) a marker becomes a visible "<U+202E>", so that what was
// typed reads as typed, never reversed or hidden. Where the text is a form's value (a value
// attribute, a textarea) it becomes a character reference, so that sending the form again
// sends the characters themselves and nothing stored changes. The page's own markup is ours:
// a raw '<' always opens a tag, and attribute values are double-quoted.
std::string resolveInvisible(std::string html) {
  if (html.find(kMarkOpen) == std::string::npos) return html;
  std::string out;
  out.reserve(html.size() + 64);
  bool in_tag = false, in_value = false, in_textarea = false;
  std::string attribute;  // the attribute whose quoted value is being read
  for (size_t i = 0; i < html.size();) {
    if (html.compare(i, kMarkOpen.size(), kMarkOpen) == 0) {
      size_t start = i + kMarkOpen.size();
      size_t end = html.find(kMarkClose, start);
      if (end == std::string::npos) end = html.size();
      std::string hex = html.substr(start, end - start);
      bool field = in_textarea || (in_tag && in_value && attribute == "value");
      out += field ? "&#x" + hex + ";" : "&lt;U+" + std::string(hex.size() < 4 ? 4 - hex.size() : 0, '0') + hex + "&gt;";
      i = std::min(html.size(), end + kMarkClose.size());
      continue;
    }
    char c = html[i];
    if (!in_tag && c == '<') {
      in_tag = true;
      // A textarea's content, until "</textarea>", is the field's value.
      in_textarea = in_textarea ? html.compare(i, 11, "</textarea>") != 0 : html.compare(i, 9, "<textarea") == 0;
    } else if (in_tag && !in_value && c == '>') {
      in_tag = false;
    } else if (in_tag && !in_value && c == '"') {
      in_value = true;
      size_t name_end = out.size();
      while (name_end > 0 && (out[name_end - 1] == '=' || out[name_end - 1] == ' ')) --name_end;
      size_t name_start = name_end;
      while (name_start > 0 && (std::isalnum(static_cast<unsigned char>(out[name_start - 1])) ||
                                out[name_start - 1] == '-'))
        --name_start;
      attribute = out.substr(name_start, name_end - name_start);
    } else if (in_tag && in_value && c == '"') {
      in_value = false;
    }
    out += c;
    ++i;
  }
  return out;
}

std::unique_ptr<mu::mustache> compile(const std::string& text) {
  auto t = std::make_unique<mu::mustache>(text);
  t->set_custom_escape(escapeValue);
  return t;
}

}  // namespace

// One page's pasted text and compiled copies of it: a compiled template keeps error state
// while drawing, so each drawing borrows a copy of its own.
struct PageSet::Compiled {
  std::string text;
  mutable std::mutex mu;  // guards spare
  mutable std::vector<std::unique_ptr<mu::mustache>> spare;

  std::unique_ptr<mu::mustache> borrow() const {
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        auto t = std::move(spare.back());
        spare.pop_back();
        return t;
      }
    }
    return compile(text);
  }
  void give(std::unique_ptr<mu::mustache> t) const {
    std::lock_guard lock(mu);
    spare.push_back(std::move(t));
  }
};

PageSet::PageSet(const std::map<std::string, std::string>& files) {
  auto file = [&](const std::string& name) -> const std::string& {
    auto it = files.find(name);
    if (it == files.end()) throw std::runtime_error(name + ": missing");
    return it->second;
  };
  std::map<std::string, std::string> partials;
  try {
    partials = splitPartials(file("partials.html"));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("partials.html: ") + e.what());
  }
  const std::string& base = file("base.html");
  for (const auto& [filename, text] : files) {
    if (filename == "base.html" || filename == "partials.html" || !filename.ends_with(".html")) continue;
    try {
      if (partials.count("content")) throw std::runtime_error("a partial may not be named content");
      auto with_page = partials;
      with_page["content"] = text;
      auto compiled = std::make_unique<Compiled>();
      compiled->text = paste(base, with_page, 0);
      checkEscaping(compiled->text);
      mu::mustache probe(compiled->text);
      if (!probe.is_valid()) throw std::runtime_error(probe.error_message());
      pages_[filename.substr(0, filename.size() - 5)] = std::move(compiled);
    } catch (const std::exception& e) {
      throw std::runtime_error(filename + ": " + e.what());
    }
  }
  // After the pages, so that a fault in a partial a page uses is reported with the page.
  for (const auto& [name, text] : partials) {
    try {
      auto compiled = std::make_unique<Compiled>();
      compiled->text = paste(text, partials, 0);
      checkEscaping(compiled->text);
      mu::mustache probe(compiled->text);
      if (!probe.is_valid()) throw std::runtime_error(probe.error_message());
      partials_[name] = std::move(compiled);
    } catch (const std::exception& e) {
      throw std::runtime_error("partials.html: " + name + ": " + e.what());
    }
  }
}

PageSet::~PageSet() = default;

std::optional<std::string> PageSet::draw(const std::string& name, const nlohmann::json& value) const {
  return drawFrom(pages_, name, value);
}

std::optional<std::string> PageSet::drawPartial(const std::string& name, const nlohmann::json& value) const {
  return drawFrom(partials_, name, value);
}

std::optional<std::string> PageSet::drawFrom(const std::map<std::string, std::unique_ptr<Compiled>>& set,
                                             const std::string& name, const nlohmann::json& value) {
  auto it = set.find(name);
  if (it == set.end()) return std::nullopt;
  auto tmpl = it->second->borrow();
  std::string out = resolveInvisible(tmpl->render(toData(value)));
  bool ok = tmpl->is_valid();
  std::string error = ok ? "" : tmpl->error_message();
  // A copy that failed keeps its error; only good ones go back.
  if (ok) it->second->give(std::move(tmpl));
  if (!ok) throw std::runtime_error(error);
  return out;
}

const std::string& PageSet::source(const std::string& name) const { return pages_.at(name)->text; }

std::map<std::string, std::string> embeddedTemplates() {
  std::map<std::string, std::string> out;
  for (const auto& asset : embeddedAssets()) {
    if (asset.name.starts_with("templates/"))
      out[std::string(asset.name.substr(10))] = std::string(asset.bytes);
  }
  return out;
}

}  // namespace kiv::web
