#include "server/web/pages.hpp"

#include <stdexcept>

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

// Every value a page prints: invisible characters shown as "<U+202E>" (so a name or a message
// reads as it was typed, never reversed or hidden), then HTML-escaped.
std::string escapeValue(const std::string& text) { return mu::html_escape<std::string>(showInvisible(text)); }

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
  std::string out = tmpl->render(toData(value));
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
