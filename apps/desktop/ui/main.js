"use strict";
// The settings window: every refresh redraws the status, the buttons and the source list
// from the native side's answers; nothing is remembered between refreshes. Text that comes
// from outside (ids, versions, error texts, source names) only ever goes in as textContent.
// The status and the message line are live regions. WebKitGTK tells a screen reader nothing
// when a live region's text is set, only when an element it exposes is added to it (a div
// with text; a span it leaves out): each new text goes in as a new child div.
// Orca, the reader of this desktop, follows no live region in a WebKitGTK window: it says what
// takes the focus. So the outcome of a pressed button takes the focus (in the message line),
// and so does a control again whenever the window is shown or gets the focus back.
(function () {
  const bridge = window.__VANTREL__;
  const byId = (id) => document.getElementById(id);
  const dot = byId("dot");
  const status = byId("status");
  const sources = byId("sources");
  const connectButton = byId("connect");
  const startButton = byId("start");
  const syncNowButton = byId("sync-now");
  const disconnectButton = byId("disconnect");
  const updateButton = byId("update");

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // Replaces the region's child with `child` unless it shows that text already (the page
  // redraws every 4 s, and the same text said again every 4 s is noise) or `again` is set.
  function announce(region, child, again) {
    if (!again && region.textContent === child.textContent) return;
    region.replaceChildren(child);
  }

  function textChild(text) {
    const child = document.createElement("div");
    child.textContent = text;
    return child;
  }

  // The message line as a live region: polite, or assertive for a failure. While it has the
  // focus, the focus says its text, as its name (Orca reads a focused status from the children
  // it found there the first time, which are gone once a new text came in as a new child): the
  // region is off, so that a reader that follows live regions does not say it twice, and its
  // children are left out, so that none says the text twice.
  const msg = byId("msg");
  let politeness = "polite";
  function fitMessageLine() {
    const focused = document.activeElement === msg;
    msg.setAttribute("aria-live", focused ? "off" : politeness);
    if (focused) {
      msg.setAttribute("aria-label", msg.textContent);
    } else {
      msg.removeAttribute("aria-label");
    }
    for (const child of msg.children) {
      if (focused) {
        child.setAttribute("aria-hidden", "true");
      } else {
        child.removeAttribute("aria-hidden");
      }
    }
  }

  // A button that is disabled while it has the focus would take the focus with it: nothing
  // would have it, a screen reader would say nothing and the next Tab would start over. The
  // message line, which says what is going on, holds it until that button is enabled again.
  // Set only while the message line has the focus.
  let focusHeldFor = null;
  // Set while the focus leaves an element only to come back to it.
  let returning = false;
  msg.addEventListener("focus", fitMessageLine);
  msg.addEventListener("blur", () => {
    if (returning) return;
    focusHeldFor = null;
    fitMessageLine();
  });

  // A reader says what takes the focus, not what changes under it; Orca says nothing when the
  // focus goes again to the object it is on, and keeps what it learnt of an object (its name,
  // its children), since WebKitGTK tells it of no change of a name. An element whose name
  // changed goes out of the page and back in, a new object to a reader, laid out (so that a
  // reader finds its text), and takes the focus again if it had it or `focus` is set.
  function renew(element, focus = document.activeElement === element) {
    const parent = element.parentNode;
    const next = element.nextSibling;
    returning = true;
    element.blur();
    element.remove();
    parent.insertBefore(element, next);
    void element.offsetHeight;
    if (focus) element.focus();
    returning = false;
  }
  const sayAgain = (element) => renew(element, true);

  // `failure`: said at once, interrupting; `again`: said even when the line shows it already
  // (a message of a button the user pressed); `focus`: the line takes the focus (what a pressed
  // button came to), and the next Tab goes on from it.
  function showMessage(text, { failure = false, again = true, focus = false } = {}) {
    politeness = failure ? "assertive" : "polite";
    if (focus) focusHeldFor = null;
    const child = textChild(String(text || ""));
    if (!again && msg.textContent === child.textContent) return;
    if (text) {
      announce(msg, child, true);
    } else {
      msg.replaceChildren();
    }
    if (focus || document.activeElement === msg) {
      sayAgain(msg);
    } else {
      fitMessageLine();
    }
  }
  const setMessage = (text) => showMessage(text);
  const setFailure = (text) => showMessage(text, { failure: true });
  const setResult = (text) => showMessage(text, { focus: true });
  const setFailedResult = (text) => showMessage(text, { failure: true, focus: true });

  // The status line's text, the organisation's name in a part of its own that may be cut
  // short on screen; the line's tooltip holds the whole text.
  function setStatus(...parts) {
    const line = textChild("");
    line.className = "status-text";
    for (const part of parts) {
      if (typeof part === "string") {
        line.append(part);
        continue;
      }
      const name = document.createElement("span");
      name.className = "org";
      name.textContent = part.org;
      line.append(name);
    }
    line.title = line.textContent;
    announce(status, line, false);
  }

  // A button renamed while it has the focus ("Connect…" to "Reconnect…") is said again.
  function setLabel(button, text) {
    if (button.textContent === text) return;
    button.textContent = text;
    renew(button);
  }

  function setDisabled(button, disabled) {
    if (button.disabled === disabled) return;
    if (disabled && document.activeElement === button) {
      sayAgain(msg);
      focusHeldFor = button;
    }
    button.disabled = disabled;
    if (!disabled && focusHeldFor === button) button.focus();
  }

  // The page is the whole window: Tab goes round its enabled buttons and never to the window
  // itself, where focus would rest on nothing a screen reader can name. From the message line
  // it goes on from the button it holds the focus for.
  function moveFocus(backwards) {
    const enabled = [...document.querySelectorAll("button")].filter((b) => !b.disabled);
    if (enabled.length === 0) return;
    const active = document.activeElement || document.body;
    const from = focusHeldFor || active;
    const after = (b) => (from.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    const next = backwards
      ? enabled.filter((b) => b !== from && !after(b)).pop() || enabled[enabled.length - 1]
      : enabled.find((b) => b !== from && after(b)) || enabled[0];
    next.focus();
  }

  function applyUpdateStatus(update) {
    const state = update && update.status;
    setDisabled(updateButton, state === "checking" || state === "installing");
    if (state === "checking") {
      setLabel(updateButton, "Checking for updates…");
    } else if (state === "installing") {
      setLabel(updateButton, "Installing " + String(update.version) + "…");
    } else {
      setLabel(updateButton, "Update to latest");
    }
  }

  async function refreshStatus() {
    const answer = await bridge.invoke("connection_status");
    const connected = answer.connected === true;
    dot.classList.toggle("connected", connected);
    const ready = connected && answer.credential_present === true && answer.expired !== true;
    const org = { org: String(answer.org_id) };
    if (!connected) {
      setStatus("Not connected");
    } else if (!ready) {
      setStatus("Connected (", org, ") — sign in again");
    } else {
      setStatus("Connected — ", org, " — " + String(answer.sync));
    }
    setLabel(connectButton, connected ? "Reconnect…" : "Connect…");
    setDisabled(startButton, !ready);
    setDisabled(syncNowButton, !ready);
    setDisabled(disconnectButton, !connected);
    applyUpdateStatus(answer.update);
  }

  function sourceRow(entry) {
    const row = document.createElement("div");
    row.className = "row";
    // A list item, so assistive technology reads each source with its state as one entry.
    row.setAttribute("role", "listitem");
    const name = document.createElement("span");
    name.className = "src-name";
    name.textContent = String(entry.source);
    const right = document.createElement("span");
    const tag = document.createElement("span");
    if (entry.supported === true) {
      const meta = document.createElement("span");
      meta.className = "src-meta";
      meta.textContent = String(entry.file_count) + " files · " + String(entry.location);
      right.append(meta, " ");
      tag.className = "tag ready";
      tag.textContent = "ready";
    } else {
      tag.className = "tag unsupported";
      tag.textContent = "unsupported";
    }
    right.append(tag);
    row.append(name, right);
    return row;
  }

  async function refreshSources() {
    const entries = await bridge.invoke("detect_sources");
    // Built first, swapped in one step: overlapping refreshes never leave duplicate rows.
    sources.replaceChildren(...entries.map(sourceRow));
  }

  async function refresh() {
    let firstError = null;
    const note = (error) => {
      if (firstError === null) firstError = { error };
    };
    await Promise.all([refreshStatus().catch(note), refreshSources().catch(note)]);
    // Said once: every refresh after it fails the same way.
    if (firstError !== null) showMessage(errorText(firstError.error), { failure: true, again: false });
  }

  connectButton.addEventListener("click", async () => {
    setMessage("Opening your browser to sign in…");
    setDisabled(connectButton, true);
    try {
      const orgId = await bridge.invoke("start_login");
      setResult("Connected to " + String(orgId) + ".");
    } catch (error) {
      setFailedResult("Login failed: " + errorText(error));
    } finally {
      setDisabled(connectButton, false);
      refresh();
    }
  });

  startButton.addEventListener("click", async () => {
    setMessage("Syncing… you can close this window; it keeps running in the menu bar.");
    try {
      await bridge.invoke("start_syncing");
    } catch (error) {
      setFailedResult(errorText(error));
    }
    refresh();
  });

  syncNowButton.addEventListener("click", async () => {
    setMessage("Running a sync…");
    try {
      await bridge.invoke("run_sync");
    } catch (error) {
      setFailedResult(errorText(error));
    }
    refresh();
  });

  disconnectButton.addEventListener("click", async () => {
    try {
      await bridge.invoke("disconnect");
      setResult("Disconnected. Local credential removed.");
    } catch (error) {
      setFailedResult(errorText(error));
    }
    refresh();
  });

  updateButton.addEventListener("click", async () => {
    // The message first: the focus may move to it.
    setMessage("Checking for the latest version…");
    setDisabled(updateButton, true);
    setLabel(updateButton, "Checking for updates…");
    try {
      const answer = await bridge.invoke("update_to_latest");
      setResult("Vantrel Desktop " + String(answer && answer.currentVersion) + " is up to date.");
    } catch (error) {
      setFailedResult("Update failed: " + errorText(error));
    } finally {
      setDisabled(updateButton, false);
      setLabel(updateButton, "Update to latest");
    }
  });

  document.addEventListener("keydown", (event) => {
    // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; its code is still Tab.
    const tab = event.key === "Tab" || event.code === "Tab";
    if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    moveFocus(event.shiftKey);
  });

  // The window shown or given the focus back: the control that had the focus takes it again,
  // else the first enabled button. With none, a reader meets only the window, and Tab starts
  // from nowhere; a control that kept the focus the window lost is not said again by itself.
  function focusPage() {
    const active = document.activeElement;
    if (active !== null && active !== document.body && !active.disabled) {
      // A reader says the window, not a control that kept the focus: said again after it.
      sayAgain(active);
      return;
    }
    const first = [...document.querySelectorAll("button")].find((b) => !b.disabled);
    if (first) first.focus();
  }
  // Told by the native side whenever the view gets the keyboard focus.
  window.addEventListener("vantrel-window-focused", focusPage);
  if (document.hasFocus()) focusPage();

  bridge.listen("desktop-update-status", (payload) => applyUpdateStatus(payload)).catch((error) => {
    setFailure("Update status listener failed: " + errorText(error));
  });
  refresh();
  setInterval(refresh, 4000);
})();
