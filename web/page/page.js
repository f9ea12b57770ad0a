// The page: diskshell's engine and the library, compiled to WebAssembly
// (vdisk.js), on an image in the module's memory, drawn as it changes.
//
// The engine runs each command as diskshell does at a terminal; the page
// then asks the library for the picture of the blocks, the table with its
// chains, the names of the bytes and the transfers the command made, and
// draws them. The image's first state and the commands that changed it are
// kept in the browser's storage, so a reload replays them.
"use strict";

(() => {
  // The format's figures, from the library (vdisk_layout) once the module
  // is there.
  let layout = null;
  let kImageName = null;
  let kImageSize = 0;
  let kUsedSize = 0;
  let kBlockSize = 0;
  let kLastBlock = 0;
  let kFirstDataBlock = 0;
  const kPerRow = 32;
  const kCell = 18;
  const kStorageKey = "vdisk.page.v1";
  // The kinds of block the map draws; the two that name blocks get their
  // numbers from the layout.
  const kKinds = {
    "#": ["metadata", "metadata"],
    ".": ["free", "free"],
    "-": ["beyond", "free, no slot can record it"],
    "+": ["unlisted", "allocated, listed by no file"],
    "!": ["listed-free", "listed by a file, but free"],
    "*": ["listed-twice", "listed twice"],
  };
  const svgNS = "http://www.w3.org/2000/svg";
  const $ = (selector) => document.querySelector(selector);

  let api = null;
  let module = null;
  let capture = null;  // lines of a silent run, or null
  let picture = null;
  let table = null;
  let transfers = [];
  let selection = null;  // {begin, size, title}
  let focusedBlock = 1;
  let history = [];
  let historyAt = 0;
  // The session: its first image (base64) and the commands that changed
  // the image, `position` of them applied.
  let session = {initial: "", steps: [], position: 0};

  // ---------------------------------------------------------------- output

  function addLine(text, kind) {
    const output = $("#console-output");
    const line = document.createElement("div");
    line.className = `line ${kind}`;
    line.textContent = text;
    output.appendChild(line);
  }

  // The console shows its last line; once a command, not once a line,
  // which would lay the console out again for each.
  function scrollConsole() {
    const output = $("#console-output");
    output.scrollTop = output.scrollHeight;
  }

  function print(text) {
    if (capture) {
      capture.push(text);
    } else {
      addLine(text, "out");
    }
  }

  function printErr(text) {
    if (capture) {
      capture.push(text);
    } else {
      addLine(text, "err");
    }
  }

  function say(message) {
    $("#message").textContent = message;
  }

  // ------------------------------------------------------------ the image

  function image() {
    return module.FS.readFile(kImageName);
  }

  function setImage(bytes) {
    module.FS.writeFile(kImageName, bytes);
  }

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) {
      bytes[i] = raw.charCodeAt(i);
    }
    return bytes;
  }

  function save() {
    try {
      localStorage.setItem(kStorageKey, JSON.stringify(session));
    } catch (error) {
      say(`The browser keeps no copy of the image: ${error.message}`);
    }
  }

  // A new session on `bytes`: a fresh engine, an empty timeline.
  function begin(bytes) {
    setImage(bytes);
    api.start();
    session = {initial: toBase64(bytes), steps: [], position: 0};
    transfers = [];
    save();
    render();
  }

  // The session kept in the browser, replayed without output: the first
  // image, every step, then undo back to where the user stood.
  function restore() {
    let kept = null;
    try {
      kept = JSON.parse(localStorage.getItem(kStorageKey) || "null");
    } catch (error) {
      kept = null;
    }
    if (!kept || !kept.initial) {
      return false;
    }
    const bytes = fromBase64(kept.initial);
    if (bytes.length < kImageSize) {
      return false;
    }
    setImage(bytes);
    api.start();
    capture = [];
    for (const step of kept.steps) {
      api.run(step);
    }
    for (let i = kept.position; i < kept.steps.length; ++i) {
      api.run("undo");
    }
    capture = null;
    session = kept;
    return true;
  }

  function same(a, b) {
    if (a.length !== b.length) {
      return false;
    }
    for (let i = 0; i < a.length; ++i) {
      if (a[i] !== b[i]) {
        return false;
      }
    }
    return true;
  }

  // ---------------------------------------------------------- the engine

  // Runs `line` as the console does: echoed behind the prompt, its output
  // and errors below, the timeline and the pictures brought up to date.
  function run(line) {
    addLine(`diskshell> ${line}`, "echo");
    const before = image();
    const ok = api.run(line) === 1;
    transfers = JSON.parse(api.transfers());
    const word = line.trim().split(/\s+/)[0];
    if (ok && word === "undo") {
      session.position = Math.max(0, session.position - 1);
    } else if (ok && word === "redo") {
      session.position = Math.min(session.steps.length, session.position + 1);
    } else if (!same(before, image())) {
      session.steps = session.steps.slice(0, session.position);
      session.steps.push(line);
      session.position = session.steps.length;
    }
    save();
    render();
    scrollConsole();
    return ok;
  }

  // The lines `line` prints, without showing them.
  function quietly(line) {
    capture = [];
    api.run(line);
    const lines = capture;
    capture = null;
    return lines;
  }

  // --------------------------------------------------------------- drawing

  function render() {
    picture = JSON.parse(api.picture());
    table = JSON.parse(api.table());
    drawGrid();
    drawTable();
    drawChains();
    drawTransfers();
    drawTimeline();
    drawBytes();
  }

  function fileOf(entry) {
    return picture.files.find((file) => file.entry === entry);
  }

  function kindOf(symbol) {
    if (symbol >= "A" && symbol <= "J") {
      return "file";
    }
    return kKinds[symbol][0];
  }

  function blockLabel(block) {
    const symbol = picture.map[block - 1];
    const owner = picture.owners[block - 1];
    let text = `block ${block}, bytes ${(block - 1) * kBlockSize}-${block * kBlockSize - 1}: `;
    if (symbol >= "A" && symbol <= "J") {
      const file = fileOf(owner);
      text += `a block of ${file ? file.name : "entry " + owner} (entry ${owner})`;
    } else {
      text += kKinds[symbol][1];
    }
    return text;
  }

  function writtenBlocks() {
    const blocks = new Set();
    for (const [write, offset, size] of transfers) {
      if (write) {
        for (let b = Math.floor(offset / kBlockSize); b <= Math.floor((offset + size - 1) / kBlockSize); ++b) {
          blocks.add(b + 1);
        }
      }
    }
    return blocks;
  }

  function drawGrid() {
    const grid = $("#grid");
    const rows = Math.ceil(kLastBlock / kPerRow);
    grid.setAttribute("viewBox", `0 0 ${kPerRow * kCell} ${rows * kCell}`);
    if (grid.childElementCount === 0) {
      for (let block = 1; block <= kLastBlock; ++block) {
        const g = document.createElementNS(svgNS, "g");
        g.dataset.block = block;
        g.setAttribute("role", "gridcell");
        const x = ((block - 1) % kPerRow) * kCell;
        const y = Math.floor((block - 1) / kPerRow) * kCell;
        const rect = document.createElementNS(svgNS, "rect");
        rect.setAttribute("x", x);
        rect.setAttribute("y", y);
        rect.setAttribute("width", kCell);
        rect.setAttribute("height", kCell);
        const text = document.createElementNS(svgNS, "text");
        text.setAttribute("x", x + kCell / 2);
        text.setAttribute("y", y + kCell / 2);
        const title = document.createElementNS(svgNS, "title");
        g.append(rect, text, title);
        grid.appendChild(g);
      }
      grid.addEventListener("click", (event) => {
        const g = event.target.closest(".block");
        if (g) {
          focusBlock(Number(g.dataset.block));
          openBlock(Number(g.dataset.block));
        }
      });
      grid.addEventListener("keydown", onGridKey);
    }
    const written = writtenBlocks();
    for (const g of grid.children) {
      const block = Number(g.dataset.block);
      const symbol = picture.map[block - 1];
      const kind = kindOf(symbol);
      const owner = picture.owners[block - 1];
      let classes = `block kind-${kind}`;
      if (kind === "file") {
        classes += ` file-${owner}`;
      }
      if (written.has(block)) {
        classes += " written";
      }
      if (selection && selection.block === block) {
        classes += " selected";
      }
      g.setAttribute("class", classes);
      g.dataset.symbol = symbol;
      g.setAttribute("tabindex", block === focusedBlock ? "0" : "-1");
      g.setAttribute("aria-label", blockLabel(block));
      g.querySelector("text").textContent = symbol;
      g.querySelector("title").textContent = blockLabel(block);
    }
    drawLegend();
  }

  function drawLegend() {
    const legend = $("#legend");
    legend.replaceChildren();
    const add = (symbol, meaning, classes) => {
      const item = document.createElement("li");
      const swatch = document.createElement("span");
      swatch.className = `swatch ${classes}`;
      swatch.textContent = symbol;
      item.append(swatch, meaning);
      legend.appendChild(item);
    };
    for (const [symbol, [kind, meaning]] of Object.entries(kKinds)) {
      add(symbol, meaning, `legend-${kind}`);
    }
    for (const file of picture.files) {
      add(String.fromCharCode(65 + file.entry), `${file.name} (entry ${file.entry}): ${file.blocks} block${file.blocks === 1 ? "" : "s"}`, `letter file-bg-${file.entry}`);
    }
    const problems = document.createElement("li");
    problems.textContent = `${picture.problems} problem${picture.problems === 1 ? "" : "s"} found by the check`;
    legend.appendChild(problems);
  }

  function focusBlock(block) {
    const grid = $("#grid");
    const old = grid.querySelector(`[data-block="${focusedBlock}"]`);
    if (old) {
      old.setAttribute("tabindex", "-1");
    }
    focusedBlock = Math.min(kLastBlock, Math.max(1, block));
    const g = grid.querySelector(`[data-block="${focusedBlock}"]`);
    g.setAttribute("tabindex", "0");
    g.focus();
  }

  function onGridKey(event) {
    const moves = {ArrowRight: 1, ArrowLeft: -1, ArrowDown: kPerRow, ArrowUp: -kPerRow, Home: -1e4, End: 1e4};
    if (event.key in moves) {
      event.preventDefault();
      focusBlock(focusedBlock + moves[event.key]);
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      openBlock(focusedBlock);
    }
  }

  function drawTable() {
    const body = $("#table tbody");
    body.replaceChildren();
    for (const entry of table) {
      const row = document.createElement("tr");
      row.dataset.entry = entry.entry;
      row.tabIndex = 0;
      row.className = entry.inUse ? (entry.damaged ? "damaged" : "") : "free";
      const letter = entry.inUse ? `<span class="letter file-bg-${entry.entry}">${String.fromCharCode(65 + entry.entry)}</span> ` : "";
      row.innerHTML = `<td>${letter}${entry.entry}</td><td class="name"></td><td class="ufid"></td><td class="open"></td><td class="blocks"></td>`;
      row.querySelector(".name").textContent = entry.inUse ? entry.name : "(free)";
      row.querySelector(".ufid").textContent = entry.ufid + (entry.damaged ? " (damaged)" : "");
      row.querySelector(".open").textContent = entry.open === 1 ? "1 (open)" : String(entry.open);
      row.querySelector(".blocks").textContent = entry.inUse ? String(entry.blocks) : "";
      const at = layout.tableOffset + layout.entrySize * entry.entry;
      row.title = `entry ${entry.entry}, bytes ${at}-${at + layout.entrySize - 1}`;
      const open = () => select(at, layout.entrySize, `entry ${entry.entry}`);
      row.addEventListener("click", open);
      row.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
          open();
        }
      });
      body.appendChild(row);
    }
  }

  function drawChains() {
    const chains = $("#chains");
    chains.replaceChildren();
    for (const entry of table) {
      if (!entry.inUse) {
        continue;
      }
      const row = document.createElement("div");
      row.className = "chain";
      row.dataset.entry = entry.entry;
      const who = document.createElement("span");
      who.className = "who";
      who.innerHTML = `<span class="letter file-bg-${entry.entry}">${String.fromCharCode(65 + entry.entry)}</span> `;
      who.append(entry.name);
      row.appendChild(who);
      entry.chain.forEach((inode, k) => {
        if (k > 0) {
          const arrow = document.createElement("span");
          arrow.className = "arrow";
          arrow.textContent = "→";
          arrow.setAttribute("aria-hidden", "true");
          row.appendChild(arrow);
        }
        const box = document.createElement("span");
        box.className = "inode";
        box.dataset.inode = inode.inode;
        box.tabIndex = 0;
        box.title = `inode ${inode.inode}: seven block slots and the link`;
        const at = document.createElement("span");
        at.className = "at";
        at.textContent = inode.inode;
        box.appendChild(at);
        for (const number of inode.slots) {
          const slot = document.createElement("span");
          slot.className = number === 0 ? "slot empty" : "slot";
          slot.textContent = number === 0 ? "-" : String(number);
          if (number >= 1 && number <= kLastBlock) {
            slot.addEventListener("mouseenter", () => pointAt(number, true));
            slot.addEventListener("mouseleave", () => pointAt(number, false));
          }
          box.appendChild(slot);
        }
        const link = document.createElement("span");
        link.className = "link";
        link.textContent = `→${inode.link}`;
        box.appendChild(link);
        const open = () => select(inode.inode, 18, `inode ${inode.inode}`);
        box.addEventListener("click", open);
        box.addEventListener("keydown", (event) => {
          if (event.key === "Enter") {
            open();
          }
        });
        row.appendChild(box);
      });
      chains.appendChild(row);
    }
    if (!chains.childElementCount) {
      chains.textContent = "No file is in use.";
    }
  }

  // A slot's block in the grid, marked while the pointer is on the slot.
  function pointAt(block, on) {
    const g = $(`#grid [data-block="${block}"]`);
    if (g) {
      g.classList.toggle("pointed", on);
    }
  }

  function drawTransfers() {
    const list = $("#transfers");
    list.replaceChildren();
    for (const [write, offset, size] of transfers) {
      const item = document.createElement("li");
      item.className = write ? "write" : "read";
      item.textContent = `${write ? "write" : "read "} ${offset} ${size}  ${api.describe(offset, size)}`;
      list.appendChild(item);
    }
    if (!transfers.length) {
      list.innerHTML = "<li>no transfer</li>";
    }
  }

  function drawTimeline() {
    const list = $("#timeline");
    list.replaceChildren();
    session.steps.forEach((step, i) => {
      const item = document.createElement("li");
      item.className = "step" + (i >= session.position ? " undone" : "") + (i === session.position - 1 ? " current" : "");
      item.textContent = step;
      list.appendChild(item);
    });
    $("#back").disabled = session.position === 0;
    $("#forward").disabled = session.position >= session.steps.length;
  }

  // ----------------------------------------------------------- the bytes

  function openBlock(block) {
    select((block - 1) * kBlockSize, kBlockSize, `block ${block}`, block);
  }

  function select(begin, size, title, block) {
    selection = {begin, size, title, block};
    drawBytes();
    drawGrid();
  }

  // The places of the selected bytes, each once, in order.
  function placesOf(begin, size) {
    const places = [];
    for (let offset = begin; offset < begin + size;) {
      const place = JSON.parse(api.place(offset));
      places.push(place);
      offset = Math.max(offset + 1, place.begin + place.size);
    }
    return places;
  }

  function drawBytes() {
    const view = $("#bytes");
    const fields = $("#fields");
    view.replaceChildren();
    fields.replaceChildren();
    if (!selection) {
      return;
    }
    const {begin, size, title} = selection;
    $("#bytes-title").textContent = `${title}, bytes ${begin}-${begin + size - 1}`;
    const bytes = image();
    const places = placesOf(begin, size);
    const fieldOf = (offset) => places.findIndex((p) => offset >= p.begin && offset < p.begin + p.size);
    const written = new Set();
    const read = new Set();
    for (const [write, offset, length] of transfers) {
      for (let i = offset; i < offset + length; ++i) {
        (write ? written : read).add(i);
      }
    }
    for (let row = begin; row < begin + size; row += 16) {
      const line = document.createElement("div");
      line.className = "row";
      const offset = document.createElement("span");
      offset.className = "offset";
      offset.textContent = String(row).padStart(5, " ");
      line.appendChild(offset);
      let text = "";
      for (let i = row; i < Math.min(row + 16, begin + size); ++i) {
        const cell = document.createElement("span");
        const field = fieldOf(i);
        cell.className = `byte f${field % 2}` + (written.has(i) ? " written" : "") + (read.has(i) ? " read" : "");
        cell.dataset.offset = i;
        cell.textContent = bytes[i].toString(16).padStart(2, "0");
        cell.title = `byte ${i}: ${places[field].name}`;
        line.appendChild(cell);
        text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? String.fromCharCode(bytes[i]) : ".";
      }
      const shown = document.createElement("span");
      shown.className = "text";
      shown.textContent = text;
      line.appendChild(shown);
      view.appendChild(line);
    }
    // Each field named as whatis names it, with its value.
    places.forEach((place, i) => {
      const item = document.createElement("li");
      item.className = `f${i % 2}`;
      const offset = place.kind === "block" ? Math.max(begin, place.begin) : place.begin;
      item.textContent = place.begin >= kUsedSize ? place.name : quietly(`whatis ${offset}`).join(" ");
      fields.appendChild(item);
    });
  }

  // -------------------------------------------------------------- controls

  function onConsole(event) {
    event.preventDefault();
    const input = $("#console-input");
    const line = input.value;
    if (line.trim() === "") {
      return;
    }
    history.push(line);
    historyAt = history.length;
    input.value = "";
    run(line);
  }

  function onConsoleKey(event) {
    const input = $("#console-input");
    if (event.key === "ArrowUp" && historyAt > 0) {
      event.preventDefault();
      input.value = history[--historyAt];
    } else if (event.key === "ArrowDown" && historyAt < history.length) {
      event.preventDefault();
      ++historyAt;
      input.value = historyAt < history.length ? history[historyAt] : "";
    }
  }

  async function load(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.length < kImageSize) {
      say(`${file.name} is ${bytes.length} bytes: an image has at least ${kImageSize}. The image stays as it was.`);
      return false;
    }
    say(`Opened ${file.name}.`);
    begin(bytes);
    addLine(`(opened ${file.name}, ${bytes.length} bytes)`, "note");
    return true;
  }

  function download() {
    const blob = new Blob([image()], {type: "application/octet-stream"});
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = kImageName;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  // The tour: a new empty image, then one command a step.
  let tourAt = -1;
  function tourStep() {
    const steps = window.vdiskTour;
    if (tourAt < 0) {
      begin(new Uint8Array(kImageSize));
      addLine("(a new empty image for the tour)", "note");
    }
    ++tourAt;
    const step = steps[tourAt];
    $("#tour-text").textContent = `${tourAt + 1} of ${steps.length}: ${step.command.length > 40 ? step.command.slice(0, 37) + "…" : step.command}. ${step.text}`;
    run(step.command);
    const last = tourAt === steps.length - 1;
    $("#tour-next").disabled = last;
    if (last) {
      tourAt = -1;
      $("#tour-start").textContent = "Start the tour again";
    }
  }

  function wire() {
    $("#console-form").addEventListener("submit", onConsole);
    $("#console-input").addEventListener("keydown", onConsoleKey);
    $("#new-image").addEventListener("click", () => {
      begin(new Uint8Array(kImageSize));
      say("A new empty image.");
    });
    $("#upload").addEventListener("change", (event) => {
      if (event.target.files.length) {
        load(event.target.files[0]);
      }
      event.target.value = "";
    });
    $("#download").addEventListener("click", download);
    $("#forget").addEventListener("click", () => {
      localStorage.removeItem(kStorageKey);
      begin(new Uint8Array(kImageSize));
      say("The browser's copy is forgotten; a new empty image.");
    });
    $("#back").addEventListener("click", () => run("undo"));
    $("#forward").addEventListener("click", () => run("redo"));
    $("#tour-start").addEventListener("click", () => {
      tourAt = -1;
      $("#tour-next").disabled = false;
      tourStep();
    });
    $("#tour-next").addEventListener("click", tourStep);
    document.addEventListener("dragover", (event) => {
      event.preventDefault();
      document.body.classList.add("dragging");
    });
    document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
    document.addEventListener("drop", (event) => {
      event.preventDefault();
      document.body.classList.remove("dragging");
      if (event.dataTransfer.files.length) {
        load(event.dataTransfer.files[0]);
      }
    });
  }

  async function start() {
    module = await createVdisk({print, printErr});
    api = {
      start: module.cwrap("vdisk_start", null, []),
      run: module.cwrap("vdisk_run", "number", ["string"]),
      transfers: module.cwrap("vdisk_transfers", "string", []),
      picture: module.cwrap("vdisk_picture", "string", []),
      table: module.cwrap("vdisk_table", "string", []),
      place: module.cwrap("vdisk_place", "string", ["number"]),
      describe: module.cwrap("vdisk_describe", "string", ["number", "number"]),
      layout: module.cwrap("vdisk_layout", "string", []),
    };
    layout = JSON.parse(api.layout());
    kImageName = layout.imageName;
    kImageSize = layout.imageSize;
    kUsedSize = layout.usedSize;
    kBlockSize = layout.blockSize;
    kLastBlock = layout.lastBlock;
    kFirstDataBlock = layout.firstDataBlock;
    focusedBlock = kFirstDataBlock;
    kKinds["#"][1] = `metadata (blocks 1-${kFirstDataBlock - 1})`;
    kKinds["-"][1] = `free, no slot can record it (${layout.lastSlotBlock + 1} up)`;
    wire();
    if (restore()) {
      say("The image and the timeline of your last visit are back.");
      render();
    } else {
      begin(new Uint8Array(kImageSize));
    }
    openBlock(kFirstDataBlock);
    $("#console-input").focus();
  }

  window.vdiskPage = {
    ready: start(),
    run: async (line) => run(line),
    image: () => image().slice(),
    load,
  };
})();
