"use strict";
// The settings window: every refresh redraws the status, the buttons and the source list
// from the native side's answers; nothing is remembered between refreshes. Text that comes
// from outside (ids, versions, error texts, source names) only ever goes in as textContent.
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

  function setMessage(text) {
    msg.textContent = text ? String(text) : "";
  }

  function applyUpdateStatus(update) {
    const state = update && update.status;
    updateButton.disabled = state === "checking" || state === "installing";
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
    if (!connected) {
      status.textContent = "Not connected";
    } else if (!ready) {
      status.textContent = "Connected (" + String(answer.org_id) + ") — sign in again";
    } else {
      status.textContent = "Connected — " + String(answer.org_id) + " — " + String(answer.sync);
    }
    connectButton.textContent = connected ? "Reconnect…" : "Connect…";
    startButton.disabled = !ready;
    syncNowButton.disabled = !ready;
    disconnectButton.disabled = !connected;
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
    if (firstError !== null) setMessage(errorText(firstError.error));
  }

  connectButton.addEventListener("click", async () => {
    setMessage("Opening your browser to sign in…");
    connectButton.disabled = true;
    try {
      const orgId = await bridge.invoke("start_login");
      setMessage("Connected to " + String(orgId) + ".");
    } catch (error) {
      setMessage("Login failed: " + errorText(error));
    } finally {
      connectButton.disabled = false;
      refresh();
    }
  });

  startButton.addEventListener("click", async () => {
    setMessage("Syncing… you can close this window; it keeps running in the menu bar.");
    try {
      await bridge.invoke("start_syncing");
    } catch (error) {
      setMessage(errorText(error));
    }
    refresh();
  });

  syncNowButton.addEventListener("click", async () => {
    setMessage("Running a sync…");
    try {
      await bridge.invoke("run_sync");
    } catch (error) {
      setMessage(errorText(error));
    }
    refresh();
  });

  disconnectButton.addEventListener("click", async () => {
    try {
      await bridge.invoke("disconnect");
      setMessage("Disconnected. Local credential removed.");
    } catch (error) {
      setMessage(errorText(error));
    }
    refresh();
  });

  updateButton.addEventListener("click", async () => {
    updateButton.disabled = true;
    updateButton.textContent = "Checking for updates…";
    setMessage("Checking for the latest version…");
    try {
      const answer = await bridge.invoke("update_to_latest");
      setMessage("Vantrel Desktop " + String(answer && answer.currentVersion) + " is up to date.");
    } catch (error) {
      setMessage("Update failed: " + errorText(error));
    } finally {
      updateButton.disabled = false;
      updateButton.textContent = "Update to latest";
    }
  });

  bridge.listen("desktop-update-status", (payload) => applyUpdateStatus(payload)).catch((error) => {
    setMessage("Update status listener failed: " + errorText(error));
  });
  refresh();
  setInterval(refresh, 4000);
})();
