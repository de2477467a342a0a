// The quarantine page: talks to quarantine-web over one WebSocket, which
// relays commands to the quarantine service and brings back its replies
// and events. Everything the service says is shown as text, never as markup.

const PASSWORD_REQUIRED = "This command requires a password";
const PASSWORD_WRONG = "The password is not correct";
const FOLDER_CHANGED = "The quarantine folder changed";

const $ = (id) => document.getElementById(id);

const state = {
  socket: null,
  retryDelay: 500,
  hostUp: false,
  hostWasDown: false,
  nextId: 1,
  pending: new Map(), // request id -> resolve
  pageSize: 50,
  page: 0,
  total: 0, // items in the quarantine
  matched: 0, // items that pass the filters: the pages run over these
  sort: "time", // time, name, threat or size, in the service's order for it
  reverse: false,
  // What the search form asks for; times as the inputs hold them.
  filters: { text: "", clean: "", type: "", since: "", until: "" },
  items: [],
  details: new Map(), // item id -> details from the service
  detailsNote: "",
  selected: new Set(),
  current: null, // item id shown in the details panel
  anchor: null, // the row a Shift-click selects a range from
  utc: false, // times in UTC rather than the browser's zone
  activeRow: null, // the list's one tab stop; arrows move it
  loading: false,
  reloadAgain: false,
  busy: false,
  restoreIds: [], // the items the restore dialog would copy elsewhere
  restoreNames: new Map(), // their file names, kept once they leave the list
};

// ---- connection -----------------------------------------------------------

// The access token. The address quarantine-web printed carries it in its
// fragment, which a browser sends to no server; the page moves it into its
// session storage (bound to this origin, the port included), clears it from
// the address bar and offers it only when it opens its own WebSocket, as a
// subprotocol. No cookie or other ambient credential exists.
const TOKEN_KEY = "quarantine-web.token";
const PROTOCOL = "quarantine-web";
const TOKEN_PROTOCOL = "quarantine-web.token.";
let token = null;

function takeToken() {
  const match = /^#token=([0-9a-f]+)$/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

// Opening the new address in the same tab changes only the fragment.
window.addEventListener("hashchange", () => {
  const given = takeToken();
  if (given === token) return;
  token = given;
  if (state.socket) state.socket.close();
  else connect();
});

function connect() {
  if (!token) {
    setStatus("down", "No access token");
    showBanner("error", "This page needs the address that quarantine-web printed: it carries the access token. " +
      "Open that address.", "gateway");
    return;
  }
  const socket = new WebSocket(`ws://${location.host}/ws`, [PROTOCOL, TOKEN_PROTOCOL + token]);
  state.socket = socket;
  setStatus("wait", "Connecting…");
  socket.addEventListener("open", () => {
    state.retryDelay = 500;
    dismissBanner("gateway");
  });
  socket.addEventListener("message", (event) => receive(event.data));
  socket.addEventListener("close", () => {
    if (state.socket !== socket) return;
    state.socket = null;
    state.hostUp = false;
    for (const resolve of state.pending.values()) {
      resolve(failure("The connection to quarantine-web was lost before it answered"));
    }
    state.pending.clear();
    setStatus("down", "Page offline – reconnecting");
    goneOffline();
    showBanner("error", "The page lost its connection to quarantine-web; it tries again. " +
      "If quarantine-web was restarted, open the new address it printed.", "gateway");
    setTimeout(connect, state.retryDelay);
    state.retryDelay = Math.min(state.retryDelay * 2, 8000);
  });
}

function failure(message) {
  return { type: "reply", success: false, payload: { errormsg: message } };
}

function receive(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    showBanner("error", "quarantine-web sent a message that is not JSON");
    return;
  }
  if (message.type === "reply") {
    const resolve = state.pending.get(message.id);
    if (resolve) {
      state.pending.delete(message.id);
      resolve(message);
    } else if (message.success === false) {
      showBanner("error", errorText(message));
    }
  } else if (message.type === "event" && message.name === "service.quarantine") {
    listEvent(message.payload || {});
  } else if (message.type === "gateway" && message.name === "gateway.host") {
    hostState(message.payload || {});
  }
}

// Sends one command; resolves with its reply (successful or not).
function call(name, payload, password) {
  return new Promise((resolve) => {
    if (!state.socket || state.socket.readyState !== WebSocket.OPEN) {
      resolve(failure("The page is not connected to quarantine-web"));
      return;
    }
    const id = `p${state.nextId++}`;
    const command = { type: "command", name, id, payload };
    if (password !== undefined) command.password = password;
    state.pending.set(id, resolve);
    state.socket.send(JSON.stringify(command));
  });
}

function errorText(reply) {
  const text = reply && reply.payload && reply.payload.errormsg;
  return typeof text === "string" && text !== "" ? text : "The quarantine service answered with an error";
}

// A command that may be protected: when the service asks for a password,
// the page asks the user and sends the command again with it. The password
// lives only in this call.
// hold, when given, keeps the password that worked for the caller's next
// calls of one action (hold.password); the caller clears it at the end.
async function protectedCall(name, payload, purpose, hold) {
  let reply = await call(name, payload, hold && hold.password ? hold.password : undefined);
  let problem = "";
  while (!reply.success) {
    const error = errorText(reply);
    if (error === PASSWORD_WRONG) {
      problem = "The password is not correct. Try again, or cancel.";
    } else if (error !== PASSWORD_REQUIRED) {
      return reply;
    }
    const password = await askPassword(problem, purpose);
    if (password === null) {
      if (!state.hostUp) return failure("Nothing was done: the quarantine service is not reachable");
      return error === PASSWORD_WRONG ? reply : { cancelled: true };
    }
    reply = await call(name, payload, password);
    if (hold) hold.password = password;
  }
  return reply;
}

function hostState(payload) {
  if (payload.connected === true) {
    state.hostUp = true;
    setStatus("ok", "Connected");
    // What the outage caused is over: only the green notice stays.
    for (const key of ["host", "list", "gateway"]) dismissBanner(key);
    if (state.hostWasDown) showBanner("ok", "The quarantine service is reachable again", "host");
    state.hostWasDown = false;
    reload();
  } else {
    state.hostUp = false;
    state.hostWasDown = true;
    setStatus("down", "Service unreachable – reconnecting");
    goneOffline();
    const reason = payload.message ? ` (${payload.message})` : "";
    showBanner("error", `The quarantine service is not reachable${reason}. quarantine-web keeps trying to reconnect.`,
      "host");
  }
}

// The list shown is stale while the service is away: the actions are off
// and an open confirmation is cancelled, so nothing is done on its ground.
function goneOffline() {
  const dialog = $("confirm");
  if (dialog.open) dialog.close("cancel");
  renderChrome();
}

function listEvent(payload) {
  if (Object.prototype.hasOwnProperty.call(payload, "outofsync")) {
    showBanner("info", FOLDER_CHANGED, "changed");
  }
  reload();
}

// ---- the list -------------------------------------------------------------

function pageCount() {
  return Math.max(1, Math.ceil(state.matched / state.pageSize));
}

function filtered() {
  const f = state.filters;
  return f.text !== "" || f.clean !== "" || f.type !== "" || f.since !== "" || f.until !== "";
}

// A datetime-local value (in the zone times are shown in) as Unix seconds.
function secondsOf(value) {
  if (!value) return null;
  const text = value.length === 16 ? `${value}:00` : value;
  const ms = state.utc ? Date.parse(`${text}Z`) : new Date(text).getTime();
  return Number.isNaN(ms) ? null : Math.floor(ms / 1000);
}

// The service's search for the page shown: the filters, the order, the page.
function searchPayload() {
  const f = state.filters;
  const payload = { sort: state.sort, reverse: state.reverse, start: state.page * state.pageSize,
    count: state.pageSize };
  if (f.text) payload.text = f.text;
  if (f.clean) payload.clean = f.clean === "yes";
  if (f.type) payload.type = f.type;
  const since = secondsOf(f.since);
  const until = secondsOf(f.until);
  if (since !== null) payload.since = Math.max(0, since);
  // The "to" time names a whole second (or minute, without seconds).
  if (until !== null) payload.until = Math.max(0, until + (f.until.length === 16 ? 59 : 0));
  return payload;
}

// The order of each sortable column without reverse, as the service sorts.
const NATURAL_ORDER = { time: "descending", name: "ascending", threat: "ascending", size: "descending" };
const FLIPPED = { ascending: "descending", descending: "ascending" };

function sortBy(key) {
  if (state.sort === key) {
    state.reverse = !state.reverse;
  } else {
    state.sort = key;
    state.reverse = false;
  }
  state.page = 0;
  reload();
  renderChrome();
}

function searchChanged() {
  state.page = 0;
  state.selected.clear();
  reload();
}

// Reads the count and the page shown; a reload asked for while one runs
// runs again after it, so the last change is always shown.
async function reload() {
  if (state.loading) {
    state.reloadAgain = true;
    return;
  }
  state.loading = true;
  try {
    do {
      state.reloadAgain = false;
      await loadPage();
    } while (state.reloadAgain);
  } finally {
    state.loading = false;
  }
}

// The page comes from the service's search, which answers from memory with
// each item's threat, path and size: no second command per page.
async function loadPage() {
  let reply = await call("host.quarantine.search", searchPayload());
  let payload = reply.payload || {};
  if (reply.success && payload.matched > 0 && (payload.items || []).length === 0 && state.page > 0) {
    // The page is past the end of what matches now: show the last one.
    state.matched = payload.matched;
    state.page = pageCount() - 1;
    reply = await call("host.quarantine.search", searchPayload());
    payload = reply.payload || {};
  }
  if (!reply.success) {
    if (state.hostUp) showBanner("error", errorText(reply), "list");
    return;
  }
  const count = (n) => (Number.isInteger(n) && n > 0 ? n : 0);
  state.total = count(payload.total);
  state.matched = count(payload.matched);
  state.page = Math.min(state.page, pageCount() - 1);
  const items = Array.isArray(payload.items) ? payload.items.filter((item) => item && typeof item.id === "string")
    : [];
  dismissBanner("list");
  state.items = items;
  const ids = new Set(items.map((item) => item.id));
  for (const id of [...state.selected]) if (!ids.has(id)) state.selected.delete(id);
  renderList();
  // The details panel reads its item again: a change may have come with the list.
  state.details.clear();
  if (state.current) showDetails(state.current);
}

// What the page remembers in this browser: the page size and whether times
// show in UTC. Nothing else is stored.
const PAGE_SIZE_KEY = "quarantine-web.pagesize";
const UTC_KEY = "quarantine-web.utc";

function remembered(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null; // storage may be off in this browser
  }
}

function remember(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // the setting then lasts until the page is left
  }
}

// The zone times are shown in: the browser's own, or UTC when asked.
function zoneName() {
  if (state.utc) return "UTC";
  return Intl.DateTimeFormat().resolvedOptions().timeZone || "local time";
}

// "2026-12-23 19:23:38" in the zone shown: sortable by eye and narrow.
function formatTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text || "";
  const two = (n) => String(n).padStart(2, "0");
  const part = state.utc
    ? [date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate(), date.getUTCHours(), date.getUTCMinutes(),
      date.getUTCSeconds()]
    : [date.getFullYear(), date.getMonth(), date.getDate(), date.getHours(), date.getMinutes(), date.getSeconds()];
  return `${part[0]}-${two(part[1] + 1)}-${two(part[2])} ${two(part[3])}:${two(part[4])}:${two(part[5])}`;
}

// The same with its zone, where no column heading says it.
function formatZonedTime(text) {
  const shown = formatTime(text);
  return shown && shown !== text ? `${shown} (${zoneName()})` : shown;
}

function showZone() {
  $("time-heading").textContent = `Time (${zoneName()})`;
  $("zone-name").textContent = `Times: ${zoneName()}`;
  $("utc").checked = state.utc;
}

function cell(className, text, title) {
  const td = document.createElement("td");
  td.className = className;
  td.textContent = text;
  if (title) td.title = title;
  return td;
}

function renderList() {
  const focusedId = document.activeElement && document.activeElement.closest
    ? document.activeElement.closest("tr[data-id]")?.dataset.id : undefined;
  const focusedBox = document.activeElement && document.activeElement.type === "checkbox";
  const rows = document.createDocumentFragment();
  for (const item of state.items) {
    const tr = document.createElement("tr");
    tr.dataset.id = item.id;
    tr.tabIndex = -1;
    const name = item.filename || "(no name)";
    tr.setAttribute("aria-label", name);
    if (state.selected.has(item.id)) tr.classList.add("selected");
    if (state.current === item.id) tr.classList.add("current");

    const pick = document.createElement("td");
    pick.className = "c-select";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = state.selected.has(item.id);
    box.setAttribute("aria-label", `Select ${name}`);
    box.tabIndex = -1; // Space on the row selects it
    pick.append(box);
    tr.append(pick);

    tr.append(cell("c-name", name, name));
    const type = item.type || "";
    tr.append(cell("c-type", type || "–", type));
    const threat = typeof item.threat === "string" ? item.threat : "";
    const threatCell = cell("c-threat", threat || "none", threat);
    threatCell.classList.add(threat ? "threat" : "unknown");
    tr.append(threatCell);

    const timeCell = document.createElement("td");
    timeCell.className = "c-time";
    const time = document.createElement("time");
    time.dateTime = item.timestamp || "";
    time.textContent = formatTime(item.timestamp);
    time.title = formatZonedTime(item.timestamp);
    timeCell.append(time);
    tr.append(timeCell);
    tr.append(cell("c-size", typeof item.size === "number" ? shortSize(item.size) : "–", formatSize(item.size)));

    const cleanCell = document.createElement("td");
    cleanCell.className = "c-clean";
    const pill = document.createElement("span");
    const clean = item.clean === "true" || item.clean === true;
    pill.className = clean ? "pill pill-clean" : "pill pill-dirty";
    pill.textContent = clean ? "yes" : "no";
    cleanCell.append(pill);
    tr.append(cleanCell);

    const path = typeof item.originalpath === "string" ? item.originalpath : "";
    tr.append(cell("c-path", path || "–", path));
    rows.append(tr);
  }
  $("rows").replaceChildren(rows);
  $("empty").hidden = state.items.length > 0;
  $("empty").textContent = state.total > 0 && filtered() ? "No item matches the search." : "The quarantine is empty.";
  const active = rowOf(state.activeRow) || $("rows").firstElementChild;
  if (active) active.tabIndex = 0;
  if (focusedId) {
    const row = rowOf(focusedId);
    if (row) (focusedBox ? row.querySelector("input") : row).focus();
  }
  renderChrome();
}

function rowOf(id) {
  for (const row of $("rows").children) if (row.dataset.id === id) return row;
  return null;
}

function renderChrome() {
  const count = state.total;
  $("count").textContent = filtered() ? `${number(state.matched)} of ${plural(count)} match` : plural(count);
  const first = state.matched === 0 ? 0 : state.page * state.pageSize + 1;
  const last = Math.min(state.matched, (state.page + 1) * state.pageSize);
  $("pageinfo").textContent =
    `Page ${number(state.page + 1)} of ${number(pageCount())} · ${number(first)}–${number(last)}`;
  $("first").disabled = $("prev").disabled = state.page === 0;
  $("next").disabled = $("last").disabled = state.page >= pageCount() - 1;
  const selected = state.selected.size;
  $("selection").textContent = selected === 0 ? "No item selected" : `${plural(selected)} selected`;
  const idle = state.hostUp && !state.busy;
  for (const id of ["rescan", "restore", "restore-elsewhere", "delete"]) $(id).disabled = selected === 0 || !idle;
  $("delete-others").disabled = count === 0 || !idle;
  $("refresh").disabled = !state.hostUp;
  const stale = !state.hostUp && state.items.length > 0;
  $("tablewrap").classList.toggle("stale", stale);
  $("tablewrap").inert = !state.hostUp;
  $("stale").hidden = !stale;
  $("delete-others").textContent = selected === 0 ? "Delete all" : "Delete all but the selected";
  for (const th of document.querySelectorAll("#items th[data-sort]")) {
    const key = th.dataset.sort;
    const natural = NATURAL_ORDER[key];
    th.setAttribute("aria-sort", key !== state.sort ? "none" : state.reverse ? FLIPPED[natural] : natural);
  }
  $("sort-pick").value = state.reverse ? `${state.sort} reverse` : state.sort;
  const all = $("select-all");
  all.checked = selected > 0 && selected === state.items.length;
  all.indeterminate = selected > 0 && selected < state.items.length;
  all.disabled = state.items.length === 0;
}

function toggle(id, on) {
  if (on) state.selected.add(id);
  else state.selected.delete(id);
  const row = rowOf(id);
  if (row) {
    row.classList.toggle("selected", on);
    row.querySelector("input").checked = on;
  }
  renderChrome();
}

// Shift-click: every row from the anchor to this one takes this one's state.
function selectRange(toId, on) {
  const ids = state.items.map((item) => item.id);
  const from = ids.indexOf(state.anchor);
  const to = ids.indexOf(toId);
  if (from < 0 || to < 0) {
    toggle(toId, on);
  } else {
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) toggle(ids[i], on);
  }
  state.anchor = toId;
}

function goToPage(page) {
  const target = Math.max(0, Math.min(page, pageCount() - 1));
  if (target === state.page) return;
  state.page = target;
  state.selected.clear();
  reload();
  $("tablewrap").scrollTop = 0;
}

// ---- details --------------------------------------------------------------

function formatSize(bytes) {
  if (typeof bytes !== "number") return "";
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${number(bytes)} bytes` : `${value.toFixed(1)} ${units[unit]} (${number(bytes)} bytes)`;
}

// "1.5 MiB": the size in a column.
function shortSize(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(1)} ${units[unit]}`;
}

async function showDetails(id, fetch = true) {
  state.current = id;
  for (const row of $("rows").children) row.classList.toggle("current", row.dataset.id === id);
  const item = state.items.find((entry) => entry.id === id);
  let info = state.details.get(id);
  let note = state.detailsNote;
  if (fetch) {
    const reply = await call("host.quarantine.details", { items: [id] });
    const found = reply.payload && Array.isArray(reply.payload.items) ? reply.payload.items : [];
    if (found.length > 0) {
      info = found[0];
      state.details.set(id, info);
      note = "";
    } else if (!reply.success) {
      note = errorText(reply);
    }
    if (state.current !== id) return;
  }
  const fields = [];
  const name = (info && info.filename) || (item && item.filename) || "";
  fields.push(["Name", name]);
  fields.push(["Threat", info ? info.threat || "none" : ""]);
  fields.push(["Original path", info ? info.originalpath : ""]);
  fields.push(["Size", info ? formatSize(info.size) : ""]);
  fields.push(["SHA-256", info ? info.sha256 : "", "mono"]);
  fields.push(["Quarantined", formatZonedTime((info && info.timestamp) || (item && item.timestamp) || "")]);
  const clean = info ? info.clean : item && (item.clean === true || item.clean === "true");
  fields.push(["Clean", clean ? "yes" : "no"]);
  fields.push(["Type", (info && info.type) || (item && item.type) || ""]);
  if (info && typeof info.mode === "number") fields.push(["Mode", info.mode.toString(8).padStart(4, "0")]);
  const rescan = info && info.rescan && typeof info.rescan === "object" ? info.rescan : null;
  if (rescan) {
    const found = rescan.detection || rescan.failure;
    fields.push(["Rescanned", formatZonedTime(rescan.timestamp || "")]);
    fields.push(["Rescan result", found ? `${rescan.result}: ${found}` : rescan.result]);
    fields.push(["Database", rescan.database === 0 ? "no version" : rescan.database]);
  }
  fields.push(["Id", id, "mono"]);
  const list = document.createDocumentFragment();
  for (const [label, value, style] of fields) {
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.textContent = value === undefined || value === "" ? "–" : String(value);
    if (style) dd.className = style;
    list.append(dt, dd);
  }
  $("details-list").replaceChildren(list);
  $("details-note").textContent = note ? `The service gave no details: ${note}` : "";
  $("details").hidden = false;
}

function closeDetails() {
  const id = state.current;
  state.current = null;
  $("details").hidden = true;
  for (const row of $("rows").children) row.classList.remove("current");
  const row = id && rowOf(id);
  if (row) row.focus();
}

// ---- actions --------------------------------------------------------------

// Counts in every message read "5,006"; the page's text is English.
const NUMBERS = new Intl.NumberFormat("en");
function number(count) {
  return NUMBERS.format(count);
}

function plural(count) {
  return count === 1 ? "1 item" : `${number(count)} items`;
}

function confirmAction(title, text, okLabel) {
  const dialog = $("confirm");
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = okLabel;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    $("confirm-cancel").focus();
  });
}

// purpose names the action, e.g. "Delete 3 items".
function askPassword(problem, purpose) {
  const dialog = $("password");
  const input = $("password-input");
  input.value = "";
  $("password-title").textContent = purpose ? `Password required: ${purpose}` : "Password required";
  $("password-text").textContent = purpose
    ? `${purpose} is protected. Enter the quarantine password to go on.`
    : "This action is protected. Enter the quarantine password.";
  $("password-error").textContent = problem;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      const value = input.value;
      input.value = "";
      resolve(dialog.returnValue === "ok" && value !== "" ? value : null);
    }, { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    input.focus();
  });
}

// The selected items by name for a confirmation: a few, then how many more.
function namesOf(ids) {
  const SHOWN = 3;
  const names = ids.slice(0, SHOWN).map((id) => {
    const item = state.items.find((entry) => entry.id === id);
    return `“${(item && item.filename) || id}”`;
  });
  const more = ids.length - names.length;
  if (more > 0) return `${names.join(", ")} and ${number(more)} more`;
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

async function act(action) {
  if (!state.hostUp) return; // the buttons are off then; a stale list is no ground to act on
  const ids = [...state.selected];
  const count = ids.length;
  const named = namesOf(ids);
  const others = Math.max(0, state.total - count);
  const plans = {
    rescan: {
      name: "quarantine.rescan", payload: { items: ids }, done: `Rescanned ${plural(count)}.`,
      purpose: `Rescan ${plural(count)}`,
    },
    restore: {
      name: "quarantine.restore", payload: { items: ids }, done: `Restored ${plural(count)}.`,
      purpose: `Restore ${plural(count)}`,
      confirm: ["Restore items", `Put ${named} back at ${count === 1 ? "its" : "their"} original place? ` +
        "A restored file may be harmful.", "Restore"],
    },
    delete: {
      name: "quarantine.delete", payload: { items: ids }, done: `Deleted ${plural(count)}.`,
      purpose: `Delete ${plural(count)}`,
      confirm: ["Delete items", `Delete ${named} for good? This cannot be undone.`,
        count === 1 ? "Delete" : `Delete ${plural(count)}`],
    },
    "delete-others": {
      name: "quarantine.deleteall", payload: count === 0 ? {} : { deselected: ids },
      done: count === 0 ? "Deleted every item." : `Deleted every item but the ${plural(count)} selected.`,
      purpose: count === 0 ? `Delete all ${plural(state.total)}` : `Delete all but ${plural(count)}`,
      confirm: count === 0
        ? ["Delete all items", `Delete all ${plural(state.total)} in the quarantine for good? This cannot be undone.`,
          `Delete all ${plural(state.total)}`]
        : ["Delete all but the selected", `Delete every item in the quarantine except ${named} ` +
          `(${plural(others)} go)? This cannot be undone.`, `Delete ${plural(others)}`],
    },
  };
  const plan = plans[action];
  if (plan.confirm && !(await confirmAction(...plan.confirm))) return;
  if (!state.hostUp) {
    showBanner("info", "Nothing was done: the quarantine service is not reachable.", "action");
    return;
  }
  state.busy = true;
  renderChrome();
  try {
    if (action === "restore") {
      await restoreAndReport(ids, plan.purpose);
      return;
    }
    const reply = await protectedCall(plan.name, plan.payload, plan.purpose);
    if (reply.cancelled) {
      showBanner("info", "Nothing was done: the password was not given.", "action");
    } else if (reply.success) {
      showBanner("ok", plan.done, "action");
      if (action !== "rescan") state.selected.clear();
    } else {
      showBanner("error", errorText(reply), "action");
    }
  } finally {
    state.busy = false;
    renderChrome();
    reload();
  }
}

// ---- restore: what became of each item, and a way out ---------------------

// The file name of an item of the list, or its id.
function fileNameOf(id) {
  const item = state.items.find((entry) => entry.id === id);
  return (item && item.filename) || id;
}

// The service's restore check of the ids: its reply, and the checks by id
// when it answered.
async function checkRestore(ids, hold, purpose) {
  const reply = await protectedCall("host.quarantine.restorecheck", { items: ids }, purpose, hold);
  if (reply.cancelled || !reply.success) return { reply };
  const byId = new Map();
  const items = reply.payload && Array.isArray(reply.payload.items) ? reply.payload.items : [];
  for (const item of items) byId.set(item.id, item);
  return { reply, byId };
}

// Restores the items the check lets through, and tells from the check
// afterwards which are back. An item whose file is back but that is still
// listed (a restore that stopped after some items) is restored once more,
// which then only removes it. Gives { restored, failed: [{id, reason}],
// missing }, or the reply that ended it (cancelled or an error).
async function restoreItems(ids, purpose) {
  const hold = {};
  try {
    const before = await checkRestore(ids, hold, purpose);
    if (!before.byId) return before.reply;
    const outcome = { restored: [], failed: [], missing: [] };
    let asked = [];
    for (const id of ids) {
      const check = before.byId.get(id);
      if (!check) outcome.missing.push(id);
      else if (!check.restorable) outcome.failed.push({ id, reason: check.reason });
      else asked.push(id);
    }
    for (let round = 0; round < 2 && asked.length > 0; ++round) {
      const reply = await protectedCall("quarantine.restore", { items: asked }, purpose, hold);
      if (reply.cancelled) return reply;
      const hostError = reply.success ? "" : errorText(reply);
      const after = await checkRestore(asked, hold, purpose);
      if (!after.byId) {
        for (const id of asked) outcome.failed.push({ id, reason: hostError || errorText(after.reply) });
        break;
      }
      const again = [];
      for (const id of asked) {
        const check = after.byId.get(id);
        if (!check) {
          outcome.restored.push(id);
        } else if (check.restored && round === 0) {
          again.push(id);
        } else if (check.restored) {
          outcome.failed.push({
            id, reason: `the file is back at “${check.target}”, but the item could not be removed from the quarantine`,
          });
        } else {
          outcome.failed.push({ id, reason: check.reason || hostError || "the service did not restore it" });
        }
      }
      asked = again;
    }
    return outcome;
  } finally {
    hold.password = null;
  }
}

async function restoreAndReport(ids, purpose) {
  const names = new Map(ids.map((id) => [id, fileNameOf(id)]));
  const outcome = await restoreItems(ids, purpose);
  if (outcome.cancelled) {
    showBanner("info", "Nothing was done: the password was not given.", "action");
    return;
  }
  if (!outcome.restored) {
    showBanner("error", errorText(outcome), "action");
    return;
  }
  for (const id of outcome.restored) state.selected.delete(id);
  for (const id of outcome.missing) state.selected.delete(id);
  if (outcome.failed.length === 0 && outcome.missing.length === 0) {
    showBanner("ok", `Restored ${plural(outcome.restored.length)}.`, "action");
    return;
  }
  const lines = [];
  for (const id of outcome.restored) lines.push({ text: `“${names.get(id)}” is restored.` });
  for (const { id, reason } of outcome.failed) {
    lines.push({ text: `“${names.get(id)}” is not restored: ${reason}`, failed: true });
  }
  for (const id of outcome.missing) lines.push({ text: `“${names.get(id)}” is no longer in the quarantine.` });
  showBanner("error", `Restored ${plural(outcome.restored.length)}; ` +
    `${plural(outcome.failed.length + outcome.missing.length)} could not be restored.`, "action");
  if (outcome.failed.length > 0) {
    openRestoreDialog(outcome.failed.map((entry) => entry.id), lines, "Not every item was restored", names);
  }
}

// The dialog that saves copies of items elsewhere; lines tell what came
// before (a restore's outcome per item).
function openRestoreDialog(ids, lines, title, names) {
  state.restoreIds = ids;
  state.restoreNames = names || new Map(ids.map((id) => [id, fileNameOf(id)]));
  $("restore-title").textContent = title || `Save a copy of ${plural(ids.length)}`;
  showRestoreLines(lines || []);
  $("restore-names").textContent = namesFrom(ids, state.restoreNames);
  $("restore-error").textContent = "";
  $("restore-remove").checked = false; // deleting is chosen anew each time
  $("restore-to").disabled = false;
  const dialog = $("restore-dialog");
  if (!dialog.open) dialog.showModal();
  $("restore-to").focus();
}

function namesFrom(ids, names) {
  const shown = ids.slice(0, 3).map((id) => `“${names.get(id) || id}”`);
  const more = ids.length - shown.length;
  if (more > 0) return `${shown.join(", ")} and ${number(more)} more`;
  if (shown.length <= 1) return shown.join("");
  return `${shown.slice(0, -1).join(", ")} and ${shown[shown.length - 1]}`;
}

function showRestoreLines(lines) {
  const list = $("restore-results");
  list.replaceChildren(...lines.map(({ text, failed }) => {
    const li = document.createElement("li");
    li.textContent = text;
    if (failed) li.className = "failed";
    return li;
  }));
}

// Bytes of standard Base64.
function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function hexOf(buffer) {
  return [...new Uint8Array(buffer)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

const READ_CHUNK = 524288; // the most one read gives

// Reads an item's whole content from the service and checks it against the
// item's size and SHA-256 before anything is done with it. Gives { blob },
// { reason } or { cancelled }.
async function checkedContent(info, purpose, hold) {
  const parts = [];
  let offset = 0;
  for (;;) {
    const reply = await protectedCall("host.quarantine.read", { id: info.id, offset, length: READ_CHUNK }, purpose,
      hold);
    if (reply.cancelled) return reply;
    if (!reply.success) return { reason: errorText(reply) };
    const payload = reply.payload || {};
    if (typeof payload.data !== "string" || payload.offset !== offset || typeof payload.eof !== "boolean") {
      return { reason: "the service's answer to a read is incomplete" };
    }
    let bytes;
    try {
      bytes = bytesOf(payload.data);
    } catch {
      return { reason: "the service sent content that is not Base64" };
    }
    parts.push(bytes);
    offset += bytes.length;
    if (payload.eof) break;
    if (bytes.length === 0) return { reason: "the service sent no content before the end" };
  }
  const blob = new Blob(parts, { type: "application/octet-stream" });
  if (!window.crypto || !crypto.subtle) return { reason: "this browser cannot check a SHA-256 on this page" };
  const digest = hexOf(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
  if (offset !== info.size || digest !== info.sha256) {
    return { reason: "the content read does not match the item's SHA-256" };
  }
  return { blob };
}

// Hands the content to the browser as a download under the name, which the
// browser saves with the user's own rights where the user keeps downloads.
function offerDownload(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The way out when an item's place is taken: a copy of each item, checked
// against its SHA-256, saved by the browser; the service writes no file for
// the page. With "delete", the items whose copies were checked are then
// deleted (quarantine.delete, under the delete area's password where set).
async function saveCopies() {
  const ids = state.restoreIds || [];
  const names = state.restoreNames || new Map();
  const remove = $("restore-remove").checked;
  const purpose = remove ? `Save ${plural(ids.length)} and delete them` : `Save ${plural(ids.length)}`;
  const hold = {};
  $("restore-error").textContent = "";
  $("restore-to").disabled = true;
  state.busy = true;
  renderChrome();
  const lines = [];
  const failed = [];
  try {
    const known = await call("host.quarantine.details", { items: ids });
    const found = new Map();
    const given = known.payload && Array.isArray(known.payload.items) ? known.payload.items : null;
    if (!given) {
      $("restore-error").textContent = errorText(known);
      return;
    }
    for (const item of given) if (item && typeof item.id === "string") found.set(item.id, item);
    const saved = [];
    for (const id of ids) {
      const info = found.get(id);
      const name = names.get(id) || id;
      if (!info) {
        lines.push({ text: `“${name}” is no longer in the quarantine.` });
        continue;
      }
      const got = await checkedContent(info, purpose, hold);
      if (got.cancelled) {
        lines.push({ text: "Nothing more was done: the password was not given.", failed: true });
        break;
      }
      if (got.reason) {
        failed.push(id);
        lines.push({ text: `“${name}” is not saved: ${got.reason}`, failed: true });
        continue;
      }
      offerDownload(got.blob, info.filename || "content");
      saved.push(id);
    }
    let gone = new Set();
    let deleteError = "";
    if (remove && saved.length > 0) {
      const reply = await protectedCall("quarantine.delete", { items: saved }, `Delete ${plural(saved.length)}`, hold);
      if (reply.cancelled) deleteError = "the password was not given";
      else if (!reply.success) deleteError = errorText(reply);
      // Which items went: the service's details no longer know them.
      const after = await call("host.quarantine.details", { items: saved });
      const still = after.payload && Array.isArray(after.payload.items) ? after.payload.items : null;
      if (still) {
        const left = new Set(still.map((item) => item && item.id));
        gone = new Set(saved.filter((id) => !left.has(id)));
      }
    }
    for (const id of saved) {
      const name = names.get(id) || id;
      const after = gone.has(id) ? "; the item is deleted" : remove ? "; the item stays in the quarantine" : "";
      lines.push({ text: `“${name}” is saved as a download, checked against its SHA-256${after}.`,
        failed: remove && !gone.has(id) });
      if (gone.has(id)) state.selected.delete(id);
    }
    const kept = remove ? saved.filter((id) => !gone.has(id)) : [];
    if (failed.length === 0 && kept.length === 0 && saved.length === ids.length) {
      $("restore-dialog").close("ok");
      showBanner("ok", `Saved ${plural(saved.length)} as downloads` +
        (remove ? " and deleted them from the quarantine." : "; the items stay in the quarantine."), "action");
      return;
    }
    showRestoreLines(lines);
    if (kept.length > 0) {
      $("restore-error").textContent = `The copies are saved, but ${plural(kept.length)} could not be deleted` +
        (deleteError ? `: ${deleteError}` : ".");
    }
    state.restoreIds = [...failed, ...kept];
    $("restore-names").textContent = namesFrom(state.restoreIds, names);
    $("restore-title").textContent = "Not every item was saved";
  } finally {
    hold.password = null;
    $("restore-to").disabled = (state.restoreIds || []).length === 0;
    state.busy = false;
    renderChrome();
    reload();
  }
}

// ---- banners and status ---------------------------------------------------

const bannerTimers = new Map();

function showBanner(kind, text, key) {
  const box = $("banners");
  let banner = key ? box.querySelector(`[data-key="${key}"]`) : null;
  if (!banner) {
    banner = document.createElement("div");
    if (key) banner.dataset.key = key;
    const p = document.createElement("p");
    const close = document.createElement("button");
    close.type = "button";
    close.className = "quiet";
    close.textContent = "Dismiss";
    close.setAttribute("aria-label", "Dismiss this message");
    close.addEventListener("click", () => banner.remove());
    banner.append(p, close);
    box.append(banner);
  }
  banner.className = `banner banner-${kind}`;
  banner.setAttribute("role", kind === "error" ? "alert" : "status");
  banner.querySelector("p").textContent = text;
  clearTimeout(bannerTimers.get(banner));
  if (kind !== "error") bannerTimers.set(banner, setTimeout(() => banner.remove(), 15000));
}

function dismissBanner(key) {
  const banner = $("banners").querySelector(`[data-key="${key}"]`);
  if (banner) banner.remove();
}

function setStatus(kind, text) {
  const status = $("status");
  status.className = `status status-${kind}`;
  status.dataset.state = kind;
  status.textContent = text;
}

// ---- wiring ---------------------------------------------------------------

function wire() {
  $("rows").addEventListener("click", (event) => {
    const row = event.target.closest("tr[data-id]");
    if (!row) return;
    const id = row.dataset.id;
    if (event.target.type === "checkbox") {
      // The box has its new state already when its click comes.
      if (event.shiftKey) selectRange(id, event.target.checked);
      else toggle(id, event.target.checked);
      state.anchor = id;
    } else if (event.shiftKey) {
      event.preventDefault();
      selectRange(id, state.anchor === null ? true : state.selected.has(state.anchor));
    } else if (!event.target.closest("td.c-select")) {
      showDetails(id);
    }
  });
  $("rows").addEventListener("keydown", (event) => {
    const row = event.target.closest("tr[data-id]");
    if (!row || event.target !== row) return;
    if (event.key === "Enter") {
      showDetails(row.dataset.id);
    } else if (event.key === " ") {
      const on = !state.selected.has(row.dataset.id);
      if (event.shiftKey) selectRange(row.dataset.id, on);
      else toggle(row.dataset.id, on);
      state.anchor = row.dataset.id;
    } else if (event.key === "ArrowDown" && row.nextElementSibling) {
      row.nextElementSibling.focus();
    } else if (event.key === "ArrowUp" && row.previousElementSibling) {
      row.previousElementSibling.focus();
    } else if (event.key === "Home") {
      row.parentElement.firstElementChild.focus();
    } else if (event.key === "End") {
      row.parentElement.lastElementChild.focus();
    } else {
      return;
    }
    event.preventDefault();
  });
  $("rows").addEventListener("focusin", (event) => {
    const row = event.target.closest("tr[data-id]");
    if (!row) return;
    for (const other of $("rows").children) other.tabIndex = other === row ? 0 : -1;
    state.activeRow = row.dataset.id;
  });
  $("select-all").addEventListener("change", (event) => {
    // Read once: each toggle renders the box anew (checked only when all are).
    const on = event.target.checked;
    for (const item of state.items) toggle(item.id, on);
  });
  for (const action of ["rescan", "restore", "delete", "delete-others"]) {
    $(action).addEventListener("click", () => act(action));
  }
  $("restore-elsewhere").addEventListener("click", () => {
    if (state.hostUp && state.selected.size > 0) openRestoreDialog([...state.selected]);
  });
  $("restore-form").addEventListener("submit", (event) => {
    event.preventDefault(); // the dialog stays open until the copies are saved
    saveCopies();
  });
  $("restore-close").addEventListener("click", () => $("restore-dialog").close("cancel"));
  $("refresh").addEventListener("click", () => reload());
  $("pagesize").addEventListener("change", (event) => {
    const first = state.page * state.pageSize;
    state.pageSize = Number.parseInt(event.target.value, 10);
    remember(PAGE_SIZE_KEY, event.target.value);
    state.page = Math.floor(first / state.pageSize);
    state.selected.clear();
    reload();
  });
  $("utc").addEventListener("change", (event) => {
    state.utc = event.target.checked;
    remember(UTC_KEY, state.utc ? "1" : "0");
    showZone();
    // The time filters are read in the zone shown.
    if (state.filters.since || state.filters.until) searchChanged();
    renderList();
    if (state.current) showDetails(state.current, false);
  });
  $("first").addEventListener("click", () => goToPage(0));
  $("prev").addEventListener("click", () => goToPage(state.page - 1));
  $("next").addEventListener("click", () => goToPage(state.page + 1));
  $("last").addEventListener("click", () => goToPage(pageCount() - 1));
  $("details-close").addEventListener("click", closeDetails);
  for (const th of document.querySelectorAll("#items th[data-sort]")) {
    th.querySelector("button").addEventListener("click", () => sortBy(th.dataset.sort));
  }
  $("sort-pick").addEventListener("change", (event) => {
    const [key, way] = event.target.value.split(" ");
    state.sort = key;
    state.reverse = way === "reverse";
    state.page = 0;
    reload();
    renderChrome();
  });
  // Typing searches once the keys rest a moment; the other filters at once.
  let typing = null;
  $("search-text").addEventListener("input", (event) => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      state.filters.text = event.target.value;
      searchChanged();
    }, 250);
  });
  $("search").addEventListener("submit", (event) => {
    event.preventDefault();
    clearTimeout(typing);
    state.filters.text = $("search-text").value;
    searchChanged();
  });
  const filterInputs = { "filter-clean": "clean", "filter-type": "type", "filter-since": "since",
    "filter-until": "until" };
  for (const [id, key] of Object.entries(filterInputs)) {
    $(id).addEventListener("change", (event) => {
      state.filters[key] = event.target.value;
      searchChanged();
    });
  }
  $("filter-clear").addEventListener("click", () => {
    clearTimeout(typing);
    $("search-text").value = "";
    for (const id of Object.keys(filterInputs)) $(id).value = "";
    state.filters = { text: "", clean: "", type: "", since: "", until: "" };
    searchChanged();
  });
  // Esc closes an open dialog (the browser does that, as a cancel) or else
  // the details.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || $("confirm").open || $("password").open || $("restore-dialog").open) return;
    if (!$("details").hidden) {
      event.preventDefault();
      closeDetails();
    }
  });
  $("confirm-cancel").addEventListener("click", () => $("confirm").close("cancel"));
  $("password-cancel").addEventListener("click", () => $("password").close("cancel"));
  $("rows").addEventListener("mousedown", (event) => {
    if (event.shiftKey) event.preventDefault(); // a range of rows, not of text
  });
}

// The settings this browser remembers, where they are still valid.
function restoreSettings() {
  const size = remembered(PAGE_SIZE_KEY);
  if ([...$("pagesize").options].some((option) => option.value === size)) {
    $("pagesize").value = size;
    state.pageSize = Number.parseInt(size, 10);
  }
  state.utc = remembered(UTC_KEY) === "1";
  showZone();
}

wire();
restoreSettings();
renderChrome();
token = takeToken();
connect();
