"use strict";
// The settings window: every refresh redraws the status, the buttons and the source list
// from the native side's answers; nothing is remembered between refreshes. Text that comes
// from outside (ids, versions, error texts, source names) only ever goes in as textContent.
// The status and the message line are live regions. WebKitGTK tells a screen reader nothing
// when a live region's text is set, only when an element it exposes is added to it (a div
// with text; a span it leaves out): each new text goes in as a new child div.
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
  const msg = byId("msg");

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

  // `failure`: said at once, interrupting; `again`: said even when the line shows it already
  // (a message of a button the user pressed).
  function showMessage(text, { failure = false, again = true } = {}) {
    if (!text) {
      msg.replaceChildren();
      return;
    }
    msg.setAttribute("aria-live", failure ? "assertive" : "polite");
    announce(msg, textChild(String(text)), again);
  }
  const setMessage = (text) => showMessage(text);
  const setFailure = (text) => showMessage(text, { failure: true });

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

  // A button that is disabled while it has the focus would take the focus with it: nothing
  // would have it, a screen reader would say nothing and the next Tab would start over. The
  // message line, which says what is going on, holds it until that button is enabled again.
  // Set only while the message line has the focus.
  let focusHeldFor = null;
  msg.addEventListener("blur", () => {
    focusHeldFor = null;
  });
  function setDisabled(button, disabled) {
    if (button.disabled === disabled) return;
    if (disabled && document.activeElement === button) {
      msg.focus();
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
      updateButton.textContent = "Checking for updates…";
    } else if (state === "installing") {
      updateButton.textContent = "Installing " + String(update.version) + "…";
    } else {
      updateButton.textContent = "Update to latest";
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
    connectButton.textContent = connected ? "Reconnect…" : "Connect…";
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
      setMessage("Connected to " + String(orgId) + ".");
    } catch (error) {
      setFailure("Login failed: " + errorText(error));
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
      setFailure(errorText(error));
    }
    refresh();
  });

  syncNowButton.addEventListener("click", async () => {
    setMessage("Running a sync…");
    try {
      await bridge.invoke("run_sync");
    } catch (error) {
      setFailure(errorText(error));
    }
    refresh();
  });

  disconnectButton.addEventListener("click", async () => {
    try {
      await bridge.invoke("disconnect");
      setMessage("Disconnected. Local credential removed.");
    } catch (error) {
      setFailure(errorText(error));
    }
    refresh();
  });

  updateButton.addEventListener("click", async () => {
    // The message first: the focus may move to it.
    setMessage("Checking for the latest version…");
    setDisabled(updateButton, true);
    updateButton.textContent = "Checking for updates…";
    try {
      const answer = await bridge.invoke("update_to_latest");
      setMessage("Vantrel Desktop " + String(answer && answer.currentVersion) + " is up to date.");
    } catch (error) {
      setFailure("Update failed: " + errorText(error));
    } finally {
      setDisabled(updateButton, false);
      updateButton.textContent = "Update to latest";
    }
  });

  document.addEventListener("keydown", (event) => {
    // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; its code is still Tab.
    const tab = event.key === "Tab" || event.code === "Tab";
    if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    moveFocus(event.shiftKey);
  });

  bridge.listen("desktop-update-status", (payload) => applyUpdateStatus(payload)).catch((error) => {
    setFailure("Update status listener failed: " + errorText(error));
  });
  refresh();
  setInterval(refresh, 4000);
})();
