#pragma once
// The set of pages built from the templates: each page file pasted into the layout together
// with the partials it uses, compiled once, and drawn with a page's value.
//
// Template files: "base.html" (the layout; `{{> content}}` marks where the page goes),
// "partials.html" (partials, each introduced by a line `{{!partial NAME}}`) and one file per
// page. `{{> NAME}}` pastes a partial, whose `{{.}}` is the value of the section around it;
// `{{> NAME word}}` pastes it with `{{.}}` replaced by the literal word ([a-z0-9_-]).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::web {

class PageSet {
 public:
  // Builds every page other than base.html and partials.html, named by its file name without
  // ".html". Throws std::runtime_error "<file>: <reason>" for a template that does not parse,
  // names an unknown partial, or prints a value raw whose name does not end in "HTML".
  explicit PageSet(const std::map<std::string, std::string>& files);
  ~PageSet();

  bool has(const std::string& name) const { return pages_.count(name) > 0; }
  // The page drawn with the value (see pageValue); nothing for an unknown name. Throws
  // std::runtime_error when drawing fails. Safe from any thread.
  std::optional<std::string> draw(const std::string& name, const nlohmann::json& value) const;

  // One partial drawn alone with the value as its root (a live timeline row); nothing for an
  // unknown name. Throws std::runtime_error when drawing fails. Safe from any thread.
  std::optional<std::string> drawPartial(const std::string& name, const nlohmann::json& value) const;

  // The text of a page after pasting (for tests).
  const std::string& source(const std::string& name) const;

 private:
  struct Compiled;
  static std::optional<std::string> drawFrom(const std::map<std::string, std::unique_ptr<Compiled>>& set,
                                             const std::string& name, const nlohmann::json& value);

  std::map<std::string, std::unique_ptr<Compiled>> pages_;
  std::map<std::string, std::unique_ptr<Compiled>> partials_;
};

// The embedded template files, by file name ("help.html").
std::map<std::string, std::string> embeddedTemplates();

}  // namespace kiv::web
