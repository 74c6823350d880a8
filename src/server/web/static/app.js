// The console's one script: the live timeline, copy buttons and confirmation prompts.
// Pages carry no inline script; they mark elements with data- attributes instead.
(function () {
  "use strict";

  var kMaxRows = 300;
  var kCopiedMs = 1600;

  // <ol data-live="/r/x/live"> receives rows as server-sent events, each a JSON string of HTML.
  function liveTimeline() {
    var timeline = document.querySelector("[data-live]");
    if (!timeline || !window.EventSource) return;
    var status = document.querySelector("[data-live-status]");
    function setStatus(live, text) {
      if (!status) return;
      status.classList.toggle("on", live);
      var label = status.querySelector("[data-label]") || status;
      label.textContent = text || (live ? "live" : "reconnecting");
    }
    var source = new EventSource(timeline.getAttribute("data-live"));
    source.onopen = function () { setStatus(true); };
    source.onerror = function () { setStatus(false); };  // the browser reconnects by itself
    // The server ends the stream for good (the room was deleted): no reconnecting, and the
    // reason takes the place of "live".
    source.addEventListener("end", function (event) {
      source.close();
      var reason = "";
      try { reason = JSON.parse(event.data).message || ""; } catch (e) { reason = ""; }
      setStatus(false, reason ? "ended: " + reason : "ended");
      if (status) status.setAttribute("data-ended", "");
    });
    source.onmessage = function (event) {
      var empty = timeline.querySelector("[data-empty]");
      if (empty) empty.remove();
      var html;
      try { html = JSON.parse(event.data); } catch (e) { return; }
      if (typeof html !== "string") return;
      timeline.insertAdjacentHTML("afterbegin", html);
      var first = timeline.firstElementChild;
      if (first) first.classList.add("fresh");
      while (timeline.children.length > kMaxRows) timeline.lastElementChild.remove();
    };
  }

  // <button data-copy="id"> copies the trimmed text of the element with that id.
  function copyButtons() {
    document.querySelectorAll("[data-copy]").forEach(function (button) {
      button.addEventListener("click", function () {
        var target = document.getElementById(button.getAttribute("data-copy"));
        if (!target || !navigator.clipboard) return;
        var label = button.querySelector("[data-label]") || button;
        navigator.clipboard.writeText(target.textContent.trim()).then(function () {
          if (label.dataset.saved === undefined) label.dataset.saved = label.textContent;
          label.textContent = "Copied ✓";
          setTimeout(function () { label.textContent = label.dataset.saved; }, kCopiedMs);
        }, function () {});
      });
    });
  }

  // <form data-confirm="Delete it?"> asks before it is sent.
  function confirmations() {
    document.querySelectorAll("form[data-confirm]").forEach(function (form) {
      form.addEventListener("submit", function (event) {
        if (!window.confirm(form.getAttribute("data-confirm"))) event.preventDefault();
      });
    });
  }

  function start() {
    liveTimeline();
    copyButtons();
    confirmations();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
