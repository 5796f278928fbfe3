// The vlsim console: follows the station's event stream and draws what it
// shows. Every request carries the token in the X-Console-Token header.
"use strict";
(function () {
  const token = document.querySelector('meta[name="vlsim-token"]').content;
  const $ = (id) => document.getElementById(id);
  const headers = { "X-Console-Token": token };
  let state = null;
  let badgeStamp = null;
  let badgeUrl = null;
  let dialogId = null;
  let captureUrl = null;
  const printUrls = new Map();

  function el(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (className) e.className = className;
    return e;
  }

  async function picture(path) {
    const answer = await fetch(path, { headers, cache: "no-store" });
    if (!answer.ok) return null;
    return URL.createObjectURL(await answer.blob());
  }

  function setLive(on) {
    const live = $("live");
    live.dataset.live = on ? "yes" : "no";
    live.textContent = on ? "Live" : "Not connected: retrying";
  }

  // ---- The badge on screen
  async function drawBadge(s) {
    const img = $("badge");
    const row = s.current > 0 ? s.rows[s.current - 1 - s.firstRow] : null;
    if (!row) {
      img.hidden = true;
      $("badge-caption").textContent = s.open ? "No record is current." : "No database is open.";
      badgeStamp = null;
      return;
    }
    const who = (row.FirstName + " " + row.LastName).trim();
    $("badge-caption").textContent = s.badgeSide + " of " + who + " (" + row.Datakey + ")";
    if (s.badgeStamp === badgeStamp) return;
    badgeStamp = s.badgeStamp;
    const url = await picture("/api/badge?stamp=" + encodeURIComponent(s.badgeStamp));
    if (!url || badgeStamp !== s.badgeStamp) { if (url) URL.revokeObjectURL(url); return; }
    if (badgeUrl) URL.revokeObjectURL(badgeUrl);
    badgeUrl = url;
    img.src = url;
    img.alt = "Badge " + s.badgeSide.toLowerCase() + " of " + who + ", Datakey " + row.Datakey;
    img.dataset.stamp = s.badgeStamp;
    img.hidden = false;
  }

  // ---- The dialog the station holds open
  const kinds = {
    Video: ["Video capture", "Take photo", true], Twain: ["TWAIN capture", "Take photo", true],
    Bitmap: ["Bitmap capture", "Take photo", true], Signature: ["Signature capture", "Take signature", true],
    Fingerprint: ["Fingerprint capture", "Take fingerprint", true], Print: ["Print", "Print", false],
    Edit: ["Edit badge", "OK", false], CreateTemplate: ["New template", "OK", false],
    ReviseTemplate: ["Revise template", "OK", false], ManageTemplates: ["Manage templates", "OK", false],
    ReviseAssignments: ["Template assignments", "OK", false],
  };

  async function drawDialog(s) {
    const panel = $("dialog");
    const d = s.dialog;
    document.querySelector(".grid").classList.toggle("has-dialog", !!d);
    if (!d) {
      panel.hidden = true;
      dialogId = null;
      return;
    }
    const kind = kinds[d.name] || [d.name, "OK", false];
    panel.hidden = false;
    panel.dataset.dialog = d.name;
    $("dialog-title").textContent = kind[0] + " dialog waiting";
    $("dialog-text").textContent = d.name + (d.subject ? " for " + d.subject : "") +
      " waits for the person at the station.";
    $("dialog-ok").textContent = kind[1];
    $("dialog-note").textContent = s.operator === "wait"
      ? "No one else will answer it: it waits for you."
      : "Unanswered, it is " + (s.operator === "accept" ? "accepted" : "cancelled") +
        " after " + s.dialogMs + " ms.";
    if (dialogId === d.id) return;
    dialogId = d.id;
    $("dialog-ok").disabled = $("dialog-cancel").disabled = false;
    const figure = $("dialog-figure");
    figure.hidden = true;
    if (kind[2]) {
      const url = await picture("/api/capture?id=" + d.id);
      if (url && dialogId === d.id) {
        if (captureUrl) URL.revokeObjectURL(captureUrl);
        captureUrl = url;
        $("dialog-image").src = url;
        $("dialog-image").alt = "What " + kind[1].toLowerCase() + " stores for " + d.subject;
        $("dialog-caption").textContent = "This is what will be stored.";
        figure.hidden = false;
      }
    }
  }

  async function answerDialog(choice) {
    if (dialogId === null) return;
    $("dialog-ok").disabled = $("dialog-cancel").disabled = true;
    const answer = await fetch("/api/dialog?answer=" + choice + "&id=" + dialogId,
      { method: "POST", headers, cache: "no-store" });
    $("dialog-note").textContent = answer.ok ? (choice === "ok" ? "Accepted." : "Cancelled.")
      : "The dialog was already closed.";
  }

  // ---- Station state
  function fact(list, name, value, className) {
    list.append(el("dt", name));
    list.append(el("dd", value, className));
  }

  function drawState(s) {
    const list = $("state");
    list.replaceChildren();
    fact(list, "Database", s.open ? s.database : "none open");
    fact(list, "Records", s.open ? "current " + s.current + ", selected " + s.selected + ", total " + s.total : "\u2014");
    fact(list, "Activity", s.pending ? "Busy: " + s.pending : "Idle", s.pending ? "busy" : "idle");
    fact(list, "Window", s.windowState);
    fact(list, "Server mode", s.serverMode ? "On" : "Off");
    fact(list, "Badge side", s.badgeSide);
    fact(list, "Event log", s.eventLog ? "On" : "Off");
    fact(list, "Last error", String(s.lastError));
    fact(list, "Last command error", s.lastCommandError === null ? "none yet" : String(s.lastCommandError));
    fact(list, "Operator", s.operator + (s.operator === "wait" ? "" : " after " + s.dialogMs + " ms"));
    const bar = $("toolbar");
    bar.replaceChildren();
    for (const item of s.toolbar) {
      const li = el("li", item.name, item.available ? "on" : "off");
      li.setAttribute("aria-label", item.name + (item.available ? ", enabled" : ", disabled"));
      bar.append(li);
    }
    $("log-state").textContent = s.eventLog ? "on" : "off";
  }

  // ---- Selection
  function drawRows(s) {
    $("counts").textContent = s.open
      ? "Current " + s.current + " \u00b7 Selected " + s.selected + " \u00b7 Total " + s.total : "no database";
    const body = document.querySelector("#rows tbody");
    body.replaceChildren();
    s.rows.forEach((row, i) => {
      const number = s.firstRow + i + 1;
      const tr = el("tr");
      if (number === s.current) {
        tr.className = "current";
        tr.setAttribute("aria-current", "true");
      }
      const first = el("td", number, "num");
      if (number === s.current) first.append(el("span", " (current)", "visually-hidden"));
      tr.append(first, el("td", row.Datakey), el("td", row.FirstName), el("td", row.LastName),
        el("td", row.Department), el("td", row.Expires));
      body.append(tr);
    });
    const current = body.querySelector("tr.current");
    if (current) {
      const box = current.closest(".scroll");
      const top = current.offsetTop - box.clientHeight / 2;
      box.scrollTop = Math.max(0, top);
    }
  }

  // ---- Calls
  function drawCalls() {
    if (!state) return;
    const words = $("call-filter").value.trim().toLowerCase();
    const body = document.querySelector("#calls tbody");
    body.replaceChildren();
    for (let i = state.calls.length - 1; i >= 0; --i) {
      const c = state.calls[i];
      const text = (c.method + " " + c.arguments + " " + c.result).toLowerCase();
      if (words && !text.includes(words)) continue;
      const tr = el("tr", null, c.failed ? "fault" : "");
      tr.append(el("td", c.number, "num"), el("td", c.when), el("td", c.method),
        el("td", c.arguments), el("td", c.result), el("td", c.ms.toFixed(1), "num"));
      body.append(tr);
    }
  }

  // ---- Prints and events
  async function drawPrints(s) {
    const list = $("prints");
    $("prints-none").hidden = s.prints.length > 0;
    for (const name of s.prints) {
      if (printUrls.has(name)) continue;
      printUrls.set(name, null);
      const url = await picture("/api/prints/" + encodeURIComponent(name));
      if (!url) continue;
      printUrls.set(name, url);
      const li = el("li");
      const a = el("a");
      a.href = url;
      a.target = "_blank";
      a.rel = "noopener";
      const img = el("img");
      img.src = url;
      img.alt = "Printed badge " + name;
      a.append(img, el("span", name));
      li.append(a);
      list.prepend(li);
    }
  }

  function drawEvents(s) {
    const list = $("events");
    list.replaceChildren();
    for (let i = s.events.length - 1; i >= 0; --i) list.append(el("li", s.events[i]));
    $("events-none").hidden = s.events.length > 0;
  }

  function show(s) {
    state = s;
    drawState(s);
    drawRows(s);
    drawCalls();
    drawEvents(s);
    drawBadge(s);
    drawDialog(s);
    drawPrints(s);
    document.body.dataset.calls = s.calls.length ? s.calls[s.calls.length - 1].number : 0;
  }

  // ---- The event stream (Server-Sent Events, read with fetch so that the
  // token goes in a header).
  function handle(block) {
    let event = "message";
    let data = "";
    for (const line of block.split("\n")) {
      if (line.startsWith("event:")) event = line.slice(6).trim();
      else if (line.startsWith("data:")) data += line.slice(5).replace(/^ /, "");
    }
    if (event === "state" && data) show(JSON.parse(data));
  }

  async function follow() {
    for (;;) {
      try {
        const answer = await fetch("/api/events", { headers, cache: "no-store" });
        if (!answer.ok) throw new Error("status " + answer.status);
        setLive(true);
        const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value;
          let end;
          while ((end = buffer.indexOf("\n\n")) >= 0) {
            handle(buffer.slice(0, end));
            buffer = buffer.slice(end + 2);
          }
        }
      } catch (e) {
        // Reconnects below.
      }
      setLive(false);
      await new Promise((done) => setTimeout(done, 1000));
    }
  }

  $("dialog-ok").addEventListener("click", () => answerDialog("ok"));
  $("dialog-cancel").addEventListener("click", () => answerDialog("cancel"));
  $("call-filter").addEventListener("input", drawCalls);
  follow();
})();
