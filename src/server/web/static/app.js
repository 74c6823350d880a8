// The console's one script: live timelines, the room's tab bar, copy buttons, confirmation
// prompts and times in the reader's own time zone.
// Pages carry no inline script; they mark elements with data- attributes instead.
(function () {
  "use strict";

  var kMaxRows = 300;
  var kCopiedMs = 1600;

  // <ol data-live="/r/x/live"> receives rows as server-sent events, each a JSON string of HTML:
  // newest first, or at the end with data-live-at="end" (a thread). A row whose id the page
  // already shows is dropped, and a thread's reply field follows its newest message.
  function liveTimeline() {
    var timeline = document.querySelector("[data-live]");
    if (!timeline || !window.EventSource) return;
    var atEnd = timeline.getAttribute("data-live-at") === "end";
    var status = document.querySelector("[data-live-status]");
    var reply = document.querySelector("[data-live-reply]");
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
      var html;
      try { html = JSON.parse(event.data); } catch (e) { return; }
      if (typeof html !== "string") return;
      var holder = document.createElement("template");
      holder.innerHTML = html.trim();
      var row = holder.content.firstElementChild;
      if (!row || (row.id && document.getElementById(row.id))) return;
      var empty = timeline.querySelector("[data-empty]");
      if (empty) empty.remove();
      if (atEnd) timeline.appendChild(row);
      else timeline.insertBefore(row, timeline.firstChild);
      row.classList.add("fresh");
      if (reply && row.getAttribute("data-id")) reply.value = row.getAttribute("data-id");
      while (timeline.children.length > kMaxRows) {
        (atEnd ? timeline.firstElementChild : timeline.lastElementChild).remove();
      }
    };
  }

  // <nav data-tabs> scrolls sideways when its tabs do not fit: the current tab starts in view,
  // and a tab reached with the keyboard comes whole into view (the browser stops at a tab that
  // shows in part, leaving its focus ring cut off).
  function tabBar() {
    var tabs = document.querySelector("[data-tabs]");
    if (!tabs) return;
    tabs.addEventListener("focusin", function (event) {
      if (event.target !== tabs) event.target.scrollIntoView({ block: "nearest", inline: "nearest" });
    });
    var current = tabs.querySelector("[aria-current]");
    if (!current || tabs.scrollWidth <= tabs.clientWidth) return;
    var offset = current.getBoundingClientRect().left - tabs.getBoundingClientRect().left;
    tabs.scrollLeft += offset - (tabs.clientWidth - current.offsetWidth) / 2;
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

  // <time datetime="2026-03-05T09:05:07Z" data-local> shows its UTC text until this writes it
  // out in the reader's own time zone; the UTC value stays as its hover title. Rows that
  // arrive later (live timelines) are written out as they are added.
  var localFormat = null;
  function localTime(element) {
    var when = new Date(element.getAttribute("datetime"));
    if (isNaN(when.getTime())) return;
    element.textContent = localFormat.format(when);
  }
  function localTimesIn(node) {
    if (node.nodeType !== 1) return;
    if (node.matches("time[data-local]")) localTime(node);
    node.querySelectorAll("time[data-local]").forEach(localTime);
  }
  function localTimes() {
    if (!window.Intl || !Intl.DateTimeFormat) return;
    localFormat = new Intl.DateTimeFormat(undefined, {
      year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit"
    });
    localTimesIn(document.body);
    if (!window.MutationObserver) return;
    new MutationObserver(function (changes) {
      changes.forEach(function (change) { change.addedNodes.forEach(localTimesIn); });
    }).observe(document.body, { childList: true, subtree: true });
  }

  function start() {
    tabBar();
    liveTimeline();
    copyButtons();
    confirmations();
    localTimes();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
