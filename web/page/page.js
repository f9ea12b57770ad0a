// The page: diskshell's engine and the library, compiled to WebAssembly
// (vdisk.js), on an image in the module's memory, drawn as it changes.
//
// The engine runs each command as diskshell -w does at a terminal; the page
// then asks the library for the picture of the blocks, the table with its
// chains, the check, the names of the bytes and the transfers the command
// made, and redraws what changed. Every change of the image is a step of
// the engine's undo: the commands, the check panel's repairs and the
// replacing of the whole image (new, open, drop, the tour), so Back always
// returns to the image before. The image's first state and the steps are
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
  let kLastSlotBlock = 0;
  const kPerRow = 32;
  const kCell = 18;
  const kConsoleLines = 1000;
  const kListedTransfers = 200;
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
  let buffer = 0;  // 65,536 bytes of the module's memory, for images passed in
  let picture = null;
  let table = null;
  let transfers = [];
  let selection = null;  // {begin, size, title, block}
  let outline = null;  // {ranges: [[offset, size]], blocks: Set}: a problem's or the tour's
  let focusedBlock = 1;
  let folded = true;  // blocks past the last a slot can record, as one band
  let history = [];
  let historyAt = 0;
  // The session: its first image (base64) and the steps that changed the
  // image, `position` of them applied. A step is a command line, or
  // {replace: label, image: base64} for an image put in place of the one
  // before, or {repair: "p" | "y"}.
  let session = {initial: "", steps: [], position: 0};

  // ---------------------------------------------------------------- output

  // The module's standard output and error come a byte at a time; a line
  // goes to the console at its newline, or at the end of the call that
  // printed it. NUL bytes show as nothing, as at a terminal.
  const decoder = new TextDecoder();
  let capture = null;  // lines of a silent run, or null
  let outBytes = [];
  let errBytes = [];
  let lastErrKind = "err";

  function decode(bytes) {
    return decoder.decode(Uint8Array.from(bytes.filter((b) => b !== 0)));
  }

  function emit(text, kind) {
    if (capture) {
      capture.push({text, kind});
    } else {
      addLine(text, kind);
    }
  }

  function flushOut() {
    const text = decode(outBytes);
    outBytes = [];
    emit(text, "out");
  }

  // Error lines in red; the trace's lines (and the lines that continue a
  // folded one) in grey.
  function flushErr() {
    const text = decode(errBytes);
    errBytes = [];
    const kind = /^(trace|transfer): /.test(text) || (lastErrKind === "trace" && /^ {4}/.test(text)) ? "trace" : "err";
    lastErrKind = kind;
    emit(text, kind);
  }

  function stdoutByte(byte) {
    if (byte === null || byte === undefined) {
      return;
    }
    if (byte === 10) {
      flushOut();
    } else {
      outBytes.push(byte);
    }
  }

  function stderrByte(byte) {
    if (byte === null || byte === undefined) {
      return;
    }
    if (outBytes.length) {
      flushOut();  // what the command printed so far comes first
    }
    if (byte === 10) {
      flushErr();
    } else {
      errBytes.push(byte);
    }
  }

  function flushPartial() {
    if (outBytes.length) {
      flushOut();
    }
    if (errBytes.length) {
      flushErr();
    }
  }

  // The console's lines, the last kConsoleLines of them, a group for each
  // command. A command's lines are gathered and added at once; the
  // console's box keeps its end in view by itself (its lines are laid out
  // from the bottom), so nothing here asks the browser for a layout, and a
  // group out of view is neither laid out nor painted again.
  let pending = null;
  let lines = null;
  let lineCount = 0;

  function addLine(text, kind) {
    const line = document.createElement("div");
    line.className = `line ${kind}`;
    line.textContent = text;
    if (pending) {
      pending.appendChild(line);
    } else {
      const group = document.createElement("div");
      group.className = "group";
      group.appendChild(line);
      lines.appendChild(group);
      ++lineCount;
      trimConsole();
    }
  }

  function trimConsole() {
    while (lineCount > kConsoleLines) {
      const group = lines.firstElementChild;
      const extra = lineCount - kConsoleLines;
      if (group.childElementCount <= extra) {
        lineCount -= group.childElementCount;
        group.remove();
      } else {
        for (let i = 0; i < extra; ++i) {
          group.firstElementChild.remove();
        }
        lineCount -= extra;
      }
    }
  }

  function gather() {
    pending = document.createElement("div");
    pending.className = "group";
  }

  function showGathered() {
    flushPartial();
    if (pending) {
      const group = pending;
      pending = null;
      if (group.childElementCount) {
        lineCount += group.childElementCount;
        lines.appendChild(group);
        trimConsole();
      }
    }
  }

  // The message under the header: a notice, or in red a refusal.
  function say(message, trouble = false) {
    const shown = $("#message");
    shown.textContent = message;
    shown.classList.toggle("trouble", trouble);
  }

  // ------------------------------------------------------------ the image

  // The image file's bytes in the module's memory, not copied.
  function imageView() {
    const node = module.FS.lookupPath(kImageName).node;
    return node.contents.subarray(0, node.usedBytes);
  }

  function image() {
    return imageView().slice();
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
      say(`The browser keeps no copy of the image: ${error.message}`, true);
    }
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

  // `bytes` in the module's memory, for a call that takes an image.
  function passIn(bytes) {
    module.HEAPU8.set(bytes.subarray(0, kImageSize), buffer);
    return buffer;
  }

  // A new session on `bytes`: a fresh engine, an empty timeline. Only for
  // the first image and for Forget; every other image comes as a step.
  function begin(bytes) {
    setImage(bytes);
    api.start();
    session = {initial: toBase64(bytes), steps: [], position: 0};
    transfers = [];
    save();
    render(true);
  }

  // Runs one step of the session as it was first made.
  function replay(step) {
    if (typeof step === "string") {
      api.run(step);
    } else if (step.replace !== undefined) {
      putImage(fromBase64(step.image), step.replace);
    } else if (step.repair !== undefined) {
      api.repair(step.repair === "p" ? 1 : 0);
    }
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
      replay(step);
    }
    for (let i = kept.position; i < kept.steps.length; ++i) {
      api.run("undo");
    }
    flushPartial();
    capture = null;
    session = kept;
    return true;
  }

  // Puts `bytes` in place of the image through the engine, as one step of
  // its undo; the bytes past the last block, which no operation touches,
  // are set directly.
  function putImage(bytes, label) {
    const ok = api.replace(passIn(bytes), bytes.length, label) === 1;
    if (ok && bytes.length !== kUsedSize) {
      const whole = image();
      const tail = bytes.subarray(kUsedSize);
      const kept = new Uint8Array(kUsedSize + tail.length);
      kept.set(whole.subarray(0, kUsedSize));
      kept.set(tail, kUsedSize);
      setImage(kept);
    }
    return ok;
  }

  // ---------------------------------------------------------- the engine

  // Records in the session a change that the engine made one undo step of.
  function recordStep(step) {
    session.steps = session.steps.slice(0, session.position);
    session.steps.push(step);
    session.position = session.steps.length;
  }

  // Runs `line` as the console does: echoed behind the prompt, its output
  // and errors below, the timeline and the pictures brought up to date.
  function run(line) {
    leaveLab();
    outline = null;
    gather();
    addLine(`diskshell> ${line}`, "echo");
    const before = image();
    const ok = api.run(line) === 1;
    flushPartial();
    transfers = JSON.parse(api.transfers());
    const wrote = transfers.some((t) => t[0] === 1);
    const word = line.trim().split(/\s+/)[0];
    if (ok && word === "undo") {
      session.position = Math.max(0, session.position - 1);
    } else if (ok && word === "redo") {
      session.position = Math.min(session.steps.length, session.position + 1);
    } else if (wrote && !same(before, imageView())) {
      recordStep(line);
    }
    takeDownloads();
    showGathered();
    if (wrote) {
      save();
    }
    render(wrote);
    return ok;
  }

  // Replaces the image, as one step that Back takes back, echoed as a note.
  function replaceImage(bytes, label) {
    leaveLab();
    gather();
    addLine(`(${label})`, "note");
    const before = image();
    const ok = putImage(bytes, label);
    flushPartial();
    transfers = JSON.parse(api.transfers());
    if (ok && !same(before, imageView())) {
      recordStep({replace: label, image: toBase64(bytes)});
      save();
    }
    showGathered();
    render(true);
    return ok;
  }

  // A repair of the check panel, as diskcheck -p (`preen`) or -y makes it.
  function repair(preen) {
    leaveLab();
    gather();
    addLine(`(the check's repair, as diskcheck ${preen ? "-p" : "-y"})`, "note");
    const before = image();
    const ok = api.repair(preen ? 1 : 0) === 1;
    flushPartial();
    transfers = JSON.parse(api.transfers());
    if (ok && !same(before, imageView())) {
      recordStep({repair: preen ? "p" : "y"});
      save();
    }
    showGathered();
    render(true);
    return ok;
  }

  // The lines `line` prints, without showing them.
  function quietly(line) {
    capture = [];
    api.run(line);
    flushPartial();
    const printed = capture.filter((l) => l.kind === "out").map((l) => l.text);
    capture = null;
    return printed;
  }

  // A file that get wrote into the module's folder goes to the browser as
  // a download of that name, and leaves the folder.
  function takeDownloads() {
    const FS = module.FS;
    const folder = FS.cwd();
    for (const name of FS.readdir(folder)) {
      const path = `${folder === "/" ? "" : folder}/${name}`;
      if (name === "." || name === ".." || name === kImageName || !FS.isFile(FS.stat(path).mode)) {
        continue;
      }
      const bytes = FS.readFile(path);
      FS.unlink(path);
      saveFile(bytes, name);
      addLine(`(${name}: ${bytes.length} bytes, downloaded)`, "note");
    }
  }

  // --------------------------------------------------------------- drawing

  let drawn = {picture: "", table: "", check: "", legend: "", bytes: ""};
  let check = null;

  // Redraws what changed: after a change of the image (`changed`)
  // everything the image shows; else only the marks of the transfers.
  function render(changed) {
    if (changed || !picture) {
      const pictureText = api.picture();
      if (pictureText !== drawn.picture) {
        drawn.picture = pictureText;
        picture = JSON.parse(pictureText);
      }
      const tableText = api.table();
      if (tableText !== drawn.table) {
        drawn.table = tableText;
        table = JSON.parse(tableText);
        drawTable();
        drawChains();
      }
      const checkText = api.check(0, 0);
      if (checkText !== drawn.check) {
        drawn.check = checkText;
        check = JSON.parse(checkText);
        outline = null;
        drawCheck();
      }
    }
    drawGrid();
    drawLegend();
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

  function blockLabel(block, symbol, owner) {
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

  // Blocks 1 .. 99 sit as map draws them, 32 a row; the band of the blocks
  // past them takes the rest of their last row, and unfolded the blocks it
  // holds follow a row further down, in the same columns.
  const bandColumn = () => kLastSlotBlock % kPerRow;
  const bandRow = () => Math.floor((kLastSlotBlock - 1) / kPerRow);
  function cellAt(block) {
    const row = Math.floor((block - 1) / kPerRow) + (block > kLastSlotBlock ? 1 : 0);
    return {x: ((block - 1) % kPerRow) * kCell, y: row * kCell};
  }

  let cells = [];  // the <g> of each block, by number
  let cellState = [];  // what each was last drawn as
  let band = null;
  let bandTrouble = "";  // the blocks past the band's start not drawn '-', last seen

  function buildGrid() {
    const grid = $("#grid");
    for (let block = 1; block <= kLastBlock; ++block) {
      const g = document.createElementNS(svgNS, "g");
      g.dataset.block = block;
      g.setAttribute("role", "gridcell");
      const {x, y} = cellAt(block);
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
      cells[block] = g;
      cellState[block] = "";
    }
    band = document.createElementNS(svgNS, "g");
    band.setAttribute("class", "band");
    band.setAttribute("role", "button");
    band.setAttribute("tabindex", "0");
    const rect = document.createElementNS(svgNS, "rect");
    rect.setAttribute("x", bandColumn() * kCell);
    rect.setAttribute("y", bandRow() * kCell);
    rect.setAttribute("width", (kPerRow - bandColumn()) * kCell);
    rect.setAttribute("height", kCell);
    const text = document.createElementNS(svgNS, "text");
    text.setAttribute("x", bandColumn() * kCell + 6);
    text.setAttribute("y", bandRow() * kCell + kCell / 2);
    const marks = document.createElementNS(svgNS, "g");
    marks.setAttribute("class", "marks");
    band.append(rect, text, marks);
    grid.appendChild(band);
    band.addEventListener("click", () => fold(!folded));
    band.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        fold(!folded);
      }
    });
    grid.addEventListener("click", (event) => {
      const g = event.target.closest("[data-block]");
      if (g) {
        focusBlock(Number(g.dataset.block));
        openBlock(Number(g.dataset.block));
      }
    });
    grid.addEventListener("keydown", onGridKey);
  }

  function fold(on) {
    folded = on;
    const grid = $("#grid");
    grid.classList.toggle("folded", folded);
    const rows = folded ? bandRow() + 1 : cellAt(kLastBlock).y / kCell + 1;
    grid.setAttribute("viewBox", `0 0 ${kPerRow * kCell} ${rows * kCell}`);
    drawBand();
  }

  function drawBand() {
    const beyond = kLastBlock - kLastSlotBlock;
    const trouble = [];
    for (let block = kLastSlotBlock + 1; block <= kLastBlock; ++block) {
      if (picture.map[block - 1] !== "-") {
        trouble.push(block);
      }
    }
    const first = kLastSlotBlock + 1;
    let text = `${folded ? "▸" : "▾"} ${first}-${kLastBlock}: ${beyond} blocks no slot can record`;
    text += trouble.length ? `; ${trouble.length} allocated or in trouble: ${trouble.slice(0, 4).join(", ")}${trouble.length > 4 ? ", …" : ""}` : ", all free";
    band.querySelector("text").textContent = text;
    band.setAttribute("aria-label", `${text}. ${folded ? "Unfold" : "Fold"} them.`);
    band.setAttribute("aria-expanded", String(!folded));
    const marks = band.querySelector(".marks");
    marks.replaceChildren();
    if (folded) {
      const width = (kPerRow - bandColumn()) * kCell;
      for (const block of trouble) {
        const mark = document.createElementNS(svgNS, "rect");
        mark.setAttribute("class", `mark kind-${kindOf(picture.map[block - 1])}`);
        mark.setAttribute("x", bandColumn() * kCell + ((block - first) / beyond) * (width - 3));
        mark.setAttribute("y", bandRow() * kCell + kCell - 5);
        mark.setAttribute("width", 3);
        mark.setAttribute("height", 4);
        marks.appendChild(mark);
      }
    }
  }

  function drawGrid() {
    if (!cells.length) {
      buildGrid();
      fold(true);
    }
    const written = writtenBlocks();
    const problemBlocks = outline ? outline.blocks : new Set();
    for (let block = 1; block <= kLastBlock; ++block) {
      const symbol = picture.map[block - 1];
      const owner = picture.owners[block - 1];
      const kind = kindOf(symbol);
      let classes = `block kind-${kind}`;
      if (kind === "file") {
        classes += ` file-${owner}`;
      }
      if (block > kLastSlotBlock) {
        classes += " past-slots";
      }
      if (written.has(block)) {
        classes += " written";
      }
      if (problemBlocks.has(block)) {
        classes += " outlined";
      }
      if (selection && selection.block === block) {
        classes += " selected";
      }
      const name = kind === "file" ? fileOf(owner)?.name : "";
      const state = `${classes}|${symbol}|${owner}|${block === focusedBlock}|${name}`;
      if (state === cellState[block]) {
        continue;
      }
      const old = cellState[block].split("|");
      cellState[block] = state;
      const g = cells[block];
      g.setAttribute("class", classes);
      g.setAttribute("tabindex", block === focusedBlock ? "0" : "-1");
      if (old[1] !== symbol || old[2] !== String(owner) || old[4] !== name) {
        g.dataset.symbol = symbol;
        const label = blockLabel(block, symbol, owner);
        g.setAttribute("aria-label", label);
        g.firstChild.nextSibling.textContent = symbol;
        g.lastChild.textContent = label;
      }
    }
    const trouble = picture.map.slice(kLastSlotBlock).replace(/-/g, "").length ? picture.map.slice(kLastSlotBlock) : "";
    if (trouble !== bandTrouble) {
      bandTrouble = trouble;
      if (trouble && folded) {
        fold(false);  // a block there in use or in trouble is shown
      } else {
        drawBand();
      }
    }
  }

  function drawLegend() {
    const items = [];
    for (const [symbol, [kind, meaning]] of Object.entries(kKinds)) {
      items.push([symbol, meaning, `legend-${kind}`]);
    }
    for (const file of picture.files) {
      const row = table.find((e) => e.entry === file.entry);
      const listed = row ? row.blocks : file.blocks;
      let meaning = `${file.name} (entry ${file.entry}): ${listed} block${listed === 1 ? "" : "s"}`;
      if (listed !== file.blocks) {
        meaning += `, ${file.blocks} drawn as its own`;
      }
      items.push([String.fromCharCode(65 + file.entry), meaning, `letter file-bg-${file.entry}`]);
    }
    const key = JSON.stringify(items) + picture.problems;
    if (key === drawn.legend) {
      return;
    }
    drawn.legend = key;
    const legend = $("#legend");
    legend.replaceChildren();
    for (const [symbol, meaning, classes] of items) {
      const item = document.createElement("li");
      const swatch = document.createElement("span");
      swatch.className = `swatch ${classes}`;
      swatch.textContent = symbol;
      item.append(swatch, meaning);
      legend.appendChild(item);
    }
    const problems = document.createElement("li");
    const link = document.createElement("a");
    link.href = "#check-section";
    link.textContent = `${picture.problems} problem${picture.problems === 1 ? "" : "s"} found by the check`;
    problems.appendChild(link);
    if (picture.problems) {
      problems.className = "problems";
    }
    legend.appendChild(problems);
  }

  function focusBlock(block) {
    const old = cells[focusedBlock];
    if (old) {
      old.setAttribute("tabindex", "-1");
    }
    focusedBlock = Math.min(kLastBlock, Math.max(1, block));
    if (focusedBlock > kLastSlotBlock && folded) {
      fold(false);
    }
    const g = cells[focusedBlock];
    g.setAttribute("tabindex", "0");
    cellState[focusedBlock] = "";
    g.focus();
  }

  function onGridKey(event) {
    if (event.target === band) {
      return;
    }
    const moves = {ArrowRight: 1, ArrowLeft: -1, ArrowDown: kPerRow, ArrowUp: -kPerRow, Home: -1e4, End: 1e4};
    if (event.key in moves) {
      event.preventDefault();
      let next = focusedBlock + moves[event.key];
      if (folded && next > kLastSlotBlock && event.key !== "End") {
        next = kLastSlotBlock;
      }
      focusBlock(next);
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
    const g = cells[block];
    if (g) {
      g.classList.toggle("pointed", on);
    }
  }

  let drawnTransfers = null;
  function drawTransfers() {
    if (drawnTransfers === transfers) {
      return;
    }
    drawnTransfers = transfers;
    const list = $("#transfers");
    list.replaceChildren();
    const fragment = document.createDocumentFragment();
    for (const [write, offset, size] of transfers.slice(0, kListedTransfers)) {
      const item = document.createElement("li");
      item.className = write ? "write" : "read";
      item.textContent = `${write ? "write" : "read "} ${offset} ${size}  ${api.describe(offset, size)}`;
      fragment.appendChild(item);
    }
    if (transfers.length > kListedTransfers) {
      const item = document.createElement("li");
      item.className = "more";
      item.textContent = `… and ${transfers.length - kListedTransfers} more`;
      fragment.appendChild(item);
    }
    if (!transfers.length) {
      const item = document.createElement("li");
      item.textContent = "no transfer";
      fragment.appendChild(item);
    }
    list.appendChild(fragment);
  }

  function stepLabel(step) {
    if (typeof step === "string") {
      return step;
    }
    if (step.replace !== undefined) {
      return step.replace;
    }
    return `the check's repair, as diskcheck -${step.repair}`;
  }

  // The timeline, brought up to date item by item: the steps added or
  // dropped since, and the marks of the two around the position. It shows
  // the last kTimelineShown steps, and how many come before them.
  const kTimelineShown = 100;
  let timelineDrawn = [];  // the steps drawn, as the session held them
  let timelineFirst = 0;  // the step of the first item drawn
  let timelineAt = -1;
  function drawTimeline() {
    const list = $("#timeline");
    const length = session.steps.length;
    const first = Math.max(0, length - kTimelineShown);
    let common = 0;
    while (common < timelineDrawn.length && common < length && timelineDrawn[common] === session.steps[common]) {
      ++common;
    }
    // The items hold steps timelineFirst onwards; keep those from `first`
    // up to the steps that are still as drawn, and add the rest.
    const redraw = new Set([timelineAt - 1, timelineAt, session.position - 1, session.position]);
    let from = Math.max(common, first);
    if (first < timelineFirst || common < first) {
      list.replaceChildren();
      from = first;
      for (let i = first; i < length; ++i) {
        redraw.add(i);
      }
    } else {
      for (let i = timelineFirst; i < first; ++i) {
        list.firstElementChild.remove();
      }
      while (list.childElementCount > from - first) {
        list.lastElementChild.remove();
      }
    }
    const fragment = document.createDocumentFragment();
    for (let i = from; i < length; ++i) {
      const item = document.createElement("li");
      item.className = "step";
      item.textContent = stepLabel(session.steps[i]);
      fragment.appendChild(item);
      redraw.add(i);
    }
    list.appendChild(fragment);
    if (list.start !== first + 1) {
      list.start = first + 1;
    }
    const earlier = $("#timeline-earlier");
    earlier.hidden = first === 0;
    earlier.textContent = `… ${first} earlier step${first === 1 ? "" : "s"}`;
    // Steps at or past the position are undone: redraw those between the
    // old position and the new one.
    for (let i = Math.min(timelineAt, session.position); i < Math.max(timelineAt, session.position); ++i) {
      redraw.add(i);
    }
    const items = list.children;
    for (const i of redraw) {
      const item = items[i - first];
      const classes = "step" + (i >= session.position ? " undone" : "") + (i === session.position - 1 ? " current" : "");
      if (i >= first && item && item.className !== classes) {
        item.className = classes;
      }
    }
    timelineDrawn = session.steps.slice();
    timelineFirst = first;
    timelineAt = session.position;
    const back = session.position === 0;
    const forward = session.position >= length;
    if ($("#back").disabled !== back) {
      $("#back").disabled = back;
    }
    if ($("#forward").disabled !== forward) {
      $("#forward").disabled = forward;
    }
  }

  // ------------------------------------------------------------ the check

  function blocksOfRanges(ranges) {
    const blocks = new Set();
    for (const [offset, size] of ranges) {
      for (let b = Math.floor(offset / kBlockSize); b <= Math.floor((offset + Math.max(size, 1) - 1) / kBlockSize); ++b) {
        blocks.add(b + 1);
      }
    }
    return blocks;
  }

  function drawCheck() {
    $("#check-summary").textContent = check ? check.summary : "The image cannot be read.";
    const list = $("#problems");
    list.replaceChildren();
    if (!check) {
      return;
    }
    check.problems.forEach((problem, i) => {
      const item = document.createElement("li");
      item.dataset.code = problem.code;
      item.dataset.index = i;
      item.tabIndex = 0;
      item.className = problem.preenSafe ? "preen-safe" : "";
      item.textContent = problem.line;
      const show = () => showProblem(i);
      item.addEventListener("click", show);
      item.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
          show();
        }
      });
      list.appendChild(item);
    });
    if (!check.problems.length) {
      const item = document.createElement("li");
      item.className = "none";
      item.textContent = "No problem: the image is consistent.";
      list.appendChild(item);
    }
    $("#repair-p").disabled = !check.problems.some((p) => p.preenSafe);
    $("#repair-y").disabled = !check.problems.length;
  }

  // Outlines the blocks and bytes of problem `i` (those its repair changes,
  // and the block a B problem names) and shows the first of them.
  function showProblem(i) {
    const problem = check.problems[i];
    const blocks = blocksOfRanges(problem.bytes);
    if (problem.code[0] === "B" && problem.place >= 1 && problem.place <= kLastBlock) {
      blocks.add(problem.place);
    }
    outline = {ranges: problem.bytes, blocks};
    for (const item of $("#problems").children) {
      item.classList.toggle("chosen", Number(item.dataset.index) === i);
    }
    const first = problem.bytes.length ? problem.bytes[0][0] : (problem.place - 1) * kBlockSize;
    const block = Math.floor(first / kBlockSize) + 1;
    if (block > kLastSlotBlock && folded) {
      fold(false);
    }
    select((block - 1) * kBlockSize, kBlockSize, `block ${block}`, block);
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
    if (!selection) {
      return;
    }
    const {begin, size, title} = selection;
    const bytes = imageView().subarray(begin, begin + size);
    const written = new Set();
    const read = new Set();
    for (const [write, offset, length] of transfers) {
      if (offset < begin + size && offset + length > begin) {
        for (let i = Math.max(offset, begin); i < Math.min(offset + length, begin + size); ++i) {
          (write ? written : read).add(i);
        }
      }
    }
    const outlined = new Set();
    for (const [offset, length] of outline ? outline.ranges : []) {
      for (let i = Math.max(offset, begin); i < Math.min(offset + length, begin + size); ++i) {
        outlined.add(i);
      }
    }
    const key = `${begin}|${size}|${title}|${bytes.join(",")}|${[...written]}|${[...read]}|${[...outlined]}`;
    if (key === drawn.bytes) {
      return;
    }
    drawn.bytes = key;
    $("#bytes-title").textContent = `${title}, bytes ${begin}-${begin + size - 1}`;
    const view = $("#bytes");
    const fields = $("#fields");
    const places = placesOf(begin, size);
    const fieldOf = (offset) => places.findIndex((p) => offset >= p.begin && offset < p.begin + p.size);
    const rows = document.createDocumentFragment();
    for (let row = begin; row < begin + size; row += 16) {
      const line = document.createElement("div");
      line.className = "row";
      const offset = document.createElement("span");
      offset.className = "offset";
      offset.textContent = String(row).padStart(5, " ");
      line.appendChild(offset);
      let text = "";
      for (let i = row; i < Math.min(row + 16, begin + size); ++i) {
        const value = bytes[i - begin];
        const cell = document.createElement("span");
        const field = fieldOf(i);
        cell.className = `byte f${field % 2}` + (written.has(i) ? " written" : "") + (read.has(i) ? " read" : "") + (outlined.has(i) ? " outlined" : "");
        cell.dataset.offset = i;
        cell.textContent = value.toString(16).padStart(2, "0");
        cell.title = `byte ${i}: ${places[field].name}`;
        line.appendChild(cell);
        text += value >= 0x20 && value < 0x7f ? String.fromCharCode(value) : ".";
      }
      const shown = document.createElement("span");
      shown.className = "text";
      shown.textContent = text;
      line.appendChild(shown);
      rows.appendChild(line);
    }
    view.replaceChildren(rows);
    // Each field named as whatis names it, with its value.
    const items = document.createDocumentFragment();
    places.forEach((place, i) => {
      const item = document.createElement("li");
      item.className = `f${i % 2}`;
      const offset = place.kind === "block" ? Math.max(begin, place.begin) : place.begin;
      item.textContent = place.begin >= kUsedSize ? place.name : quietly(`whatis ${offset}`).join(" ");
      items.appendChild(item);
    });
    fields.replaceChildren(items);
  }

  // ------------------------------------------------------ the power-cut lab

  // The lab's command, run on a copy of an image: its transfers with the
  // bytes of each write, the image before it, and the point of the cut
  // chosen: after `write` writes (0: before the first), the next one
  // landing `keep` of its bytes when keep is not null.
  let lab = null;
  let labView = null;  // {saved}: the image before, while the lab's is shown

  function fromHex(hex) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; ++i) {
      bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
    }
    return bytes;
  }

  // Runs `line` in the lab on `before` (the image as it is, by default).
  function labRun(line, before = null) {
    leaveLab();
    const current = image();
    const start = before ?? current;
    if (before) {
      setImage(before);
    }
    capture = [];
    const answer = api.lab(line);
    flushPartial();
    const printed = capture;
    capture = null;
    if (before) {
      setImage(current);
    }
    if (answer === "null") {
      say("The lab could not read the image.", true);
      return null;
    }
    const result = JSON.parse(answer);
    const all = result.transfers.map((t) => ({...t, bytes: t.write ? fromHex(t.bytes) : null}));
    lab = {line, ok: result.ok, printed, before: start.slice(0, kImageSize), transfers: all, writes: all.filter((t) => t.write), write: 0, keep: null};
    $("#lab-command").value = line;
    drawLab();
    labCut(Math.min(1, lab.writes.length), null);
    return lab;
  }

  // The image a power cut leaves after `write` writes, with write + 1
  // landing its first `keep` bytes when keep is not null.
  function labImage(write, keep) {
    const bytes = lab.before.slice();
    lab.writes.slice(0, write).forEach((t) => bytes.set(t.bytes, t.offset));
    if (keep !== null && keep !== undefined && write < lab.writes.length) {
      const t = lab.writes[write];
      bytes.set(t.bytes.subarray(0, keep), t.offset);
    }
    return bytes;
  }

  function drawLab() {
    const list = $("#lab-transfers");
    list.replaceChildren();
    $("#lab-summary").textContent = `${lab.line}: ${lab.ok ? "succeeds" : "fails"}; ${lab.writes.length} write${lab.writes.length === 1 ? "" : "s"} reach the file. Choose one to cut the power after it, and the slider to tear it.`;
    let n = 0;
    for (const t of lab.transfers) {
      const item = document.createElement("li");
      item.className = t.write ? "write" : "read";
      item.textContent = `transfer: ${t.write ? "write" : "read "} ${t.offset} ${t.size}  ${t.name}`;
      if (t.write) {
        const k = ++n;
        item.dataset.write = k;
        item.tabIndex = 0;
        item.title = `cut the power after write ${k}; the slider below tears it`;
        const cut = () => labCut(k, null);
        item.addEventListener("click", cut);
        item.addEventListener("keydown", (event) => {
          if (event.key === "Enter") {
            cut();
          }
        });
      }
      list.appendChild(item);
    }
    $("#lab-cut").hidden = false;
  }

  // Chooses the cut after write `write` (0: before the first), or with
  // `keep` bytes of write + 1 landed, and shows what the check says of it.
  function labCut(write, keep) {
    // A write that lands all its bytes is a cut after it.
    if (keep !== null && (write >= lab.writes.length || keep >= lab.writes[write].size)) {
      write = Math.min(write + (write < lab.writes.length ? 1 : 0), lab.writes.length);
      keep = null;
    }
    lab.write = write;
    lab.keep = keep;
    const slider = $("#lab-byte");
    // The slider runs over the bytes of the write that is cut or torn.
    const at = keep === null ? write : write + 1;
    const t = lab.writes[at - 1];
    slider.disabled = !t;
    slider.max = t ? t.size : 0;
    slider.value = t ? (keep === null ? t.size : keep) : 0;
    for (const item of $("#lab-transfers").children) {
      item.classList.toggle("chosen", Number(item.dataset.write) === at);
    }
    let point;
    if (keep !== null) {
      point = `write ${write + 1} of ${lab.writes.length} torn: its first ${keep} of ${t.size} bytes land`;
    } else if (write === 0) {
      point = `power cut before the first write`;
    } else {
      point = `power cut after write ${write} of ${lab.writes.length}`;
    }
    $("#lab-point").textContent = point;
    const cutImage = labImage(write, keep);
    const checked = JSON.parse(api.check(passIn(cutImage), 0));
    const listOf = (selector, lines) => {
      const list = $(selector);
      list.replaceChildren();
      for (const line of lines) {
        const item = document.createElement("li");
        item.textContent = line;
        list.appendChild(item);
      }
    };
    listOf("#lab-check", [...checked.problems.map((p) => p.line), checked.summary]);
    let why;
    if (!checked.problems.length) {
      listOf("#lab-repair", ["Nothing to repair."]);
      why = same(cutImage, lab.before) ? "Harmless: no write has landed, and the image is the one before." : "Harmless: the image is consistent, as if the command had run to this point in the library's one order.";
    } else {
      const preened = JSON.parse(api.check(passIn(cutImage), 1));
      const repairLines = ["diskcheck -p:", ...preened.problems.map((p) => p.line), preened.summary];
      if (preened.left) {
        const all = JSON.parse(api.check(passIn(cutImage), 2));
        repairLines.push("diskcheck -y:", ...all.problems.map((p) => p.line), all.summary);
      }
      listOf("#lab-repair", repairLines);
      why = checked.problems.every((p) => p.preenSafe)
        ? "Harmless: what the cut leaves is only what -p mends without a person (blocks marked allocated that no file lists, inodes no chain reaches), since a block is marked allocated before a slot names it and freed only after no slot does."
        : "A write torn inside the metadata: the check finds what it left and -y repairs it. The metadata is one page of the file, which a killed process writes whole or not at all; only a power cut in the middle of that page can tear it.";
    }
    $("#lab-why").textContent = why;
    if (labView) {
      setImage(cutImage);
      render(true);
    }
  }

  function labShow() {
    if (!lab) {
      return;
    }
    if (!labView) {
      labView = {saved: image()};
    }
    setImage(labImage(lab.write, lab.keep));
    transfers = [];
    $("#console-input").disabled = true;
    $("#lab-leave").disabled = false;
    document.body.classList.add("lab-view");
    say("The grid and the bytes show the image the power cut leaves. 'Back to the image before' returns.");
    render(true);
  }

  function leaveLab() {
    if (!labView) {
      return;
    }
    setImage(labView.saved);
    labView = null;
    $("#console-input").disabled = false;
    $("#lab-leave").disabled = true;
    document.body.classList.remove("lab-view");
    say("Back to the image before the lab's cut.");
    render(true);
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

  // Tab completes the word before the caret as diskshell does: one match
  // whole, several to the text they share, and a second Tab lists them.
  function complete(input) {
    const caret = input.selectionStart ?? input.value.length;
    const before = input.value.slice(0, caret);
    const word = /\S*$/.exec(before)[0];
    const matches = JSON.parse(api.complete(before));
    if (!matches.length) {
      return;
    }
    let shared = matches[0];
    for (const match of matches) {
      while (!match.startsWith(shared)) {
        shared = shared.slice(0, -1);
      }
    }
    const quote = (text) => (/[\s"'\\]/.test(text) ? `"${text.replace(/(["\\])/g, "\\$1")}"` : text);
    let added = matches.length === 1 ? quote(matches[0]) + " " : shared;
    if (matches.length > 1 && shared === word) {
      addLine(matches.join("  "), "note");
      added = word;
    }
    input.value = before.slice(0, before.length - word.length) + added + input.value.slice(caret);
    const at = before.length - word.length + added.length;
    input.setSelectionRange(at, at);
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
    } else if (event.key === "Tab" && !event.shiftKey && !event.altKey && !event.ctrlKey) {
      event.preventDefault();
      complete(input);
    }
  }

  async function load(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.length < kImageSize) {
      say(`${file.name} is ${bytes.length} bytes: an image has at least ${kImageSize}. The image stays as it was.`, true);
      return false;
    }
    replaceImage(bytes, `opened ${file.name}`);
    say(`Opened ${file.name}; Back returns to the image before.`);
    return true;
  }

  // Several files dropped at once: a new image of them, as mkdisk -d makes
  // one of a folder that holds them (checked first, with mkdisk's lines
  // when they do not fit), put in place as a step that Back takes back.
  async function pack(files) {
    const FS = module.FS;
    const folder = "dropped";  // beside the image, as mkdisk -d dropped would read it
    const clear = () => {
      if (FS.analyzePath(folder).exists) {
        for (const name of FS.readdir(folder)) {
          if (name !== "." && name !== "..") {
            FS.unlink(`${folder}/${name}`);
          }
        }
        FS.rmdir(folder);
      }
    };
    clear();
    FS.mkdir(folder);
    for (const file of files) {
      FS.writeFile(`${folder}/${file.name}`, new Uint8Array(await file.arrayBuffer()));
    }
    leaveLab();
    gather();
    addLine(`(${files.length} files dropped: mkdisk -d ${folder})`, "note");
    const ok = api.pack(folder, buffer) === 1;
    const bytes = module.HEAPU8.slice(buffer, buffer + kImageSize);
    clear();
    showGathered();
    if (!ok) {
      say("The dropped files do not fit an image, as the console says; the image stays as it was.", true);
      return false;
    }
    replaceImage(bytes, `a new image of the ${files.length} dropped files`);
    say(`A new image of the ${files.length} dropped files; Back returns to the image before.`);
    return true;
  }

  function saveFile(bytes, name) {
    const blob = new Blob([bytes], {type: "application/octet-stream"});
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  function download() {
    leaveLab();
    saveFile(image(), kImageName);
  }

  // The damage that the menu makes, as a console line.
  function onDamage(event) {
    event.preventDefault();
    const kind = $("#damage-kind").value;
    const args = $("#damage-args").value.trim();
    run(`damage ${kind}${args ? " " + args : ""}`);
  }

  const kDamageHints = {
    random: "SEED (empty: one from the clock)",
    bit: "BLOCK (1024: the spare bit)",
    slot: "INODE SLOT BLOCK, say 308 1 37",
    link: "INODE TO, say 308 488",
    name: "ENTRY TEXT, say 1 notes",
  };

  // The tour: a new empty image, then one step at a time; the images
  // before its commands, for the lab's part.
  let tourAt = -1;
  let tourImages = [];
  function tourStep() {
    const steps = window.vdiskTour;
    if (tourAt < 0) {
      tourImages = [];
      replaceImage(new Uint8Array(kImageSize), "a new empty image for the tour");
    }
    ++tourAt;
    const step = steps[tourAt];
    const title = step.command ? (step.command.length > 40 ? step.command.slice(0, 37) + "…" : step.command) : `the power-cut lab: ${step.lab.command}`;
    $("#tour-text").textContent = `${tourAt + 1} of ${steps.length}: ${title}. ${step.text}`;
    document.body.classList.add("touring");
    if (step.command) {
      tourImages[tourAt] = image();
      run(step.command);
      const [begin, size, name] = step.bytes;
      outline = {ranges: transfers.filter((t) => t[0] === 1).map((t) => [t[1], t[2]]), blocks: new Set()};
      select(begin, size, name, begin % kBlockSize === 0 && size === kBlockSize ? begin / kBlockSize + 1 : undefined);
    } else {
      if (!lab || lab.line !== step.lab.command || lab.tourImage !== step.lab.before) {
        labRun(step.lab.command, tourImages[step.lab.before]);
        lab.tourImage = step.lab.before;
      }
      labCut(step.cut[0], step.cut[1]);
      // What the lab shows, beside the console too.
      const found = [...$("#lab-check").children].map((item) => item.textContent);
      $("#tour-text").textContent += ` In the lab below: ${$("#lab-point").textContent}; the check: ${found.length > 1 ? found.slice(0, -1).join("; ") : "no problem"}.`;
    }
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
      replaceImage(new Uint8Array(kImageSize), "a new empty image");
      say("A new empty image; Back returns to the image before.");
    });
    $("#upload").addEventListener("change", (event) => {
      const chosen = Array.from(event.target.files);
      event.target.value = "";
      if (chosen.length > 1) {
        pack(chosen);
      } else if (chosen.length) {
        load(chosen[0]);
      }
    });
    $("#download").addEventListener("click", download);
    $("#forget").addEventListener("click", () => {
      leaveLab();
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
    $("#repair-p").addEventListener("click", () => repair(true));
    $("#repair-y").addEventListener("click", () => repair(false));
    $("#damage-form").addEventListener("submit", onDamage);
    const hint = () => {
      $("#damage-args").placeholder = kDamageHints[$("#damage-kind").value];
    };
    $("#damage-kind").addEventListener("change", hint);
    hint();
    $("#lab-form").addEventListener("submit", (event) => {
      event.preventDefault();
      labRun($("#lab-command").value);
    });
    $("#lab-byte").addEventListener("input", (event) => {
      const at = lab.keep === null ? lab.write : lab.write + 1;
      const t = lab.writes[at - 1];
      const keep = Number(event.target.value);
      if (keep >= t.size) {
        labCut(at, null);
      } else {
        labCut(at - 1, keep);
      }
    });
    $("#lab-show").addEventListener("click", labShow);
    $("#lab-leave").addEventListener("click", leaveLab);
    document.addEventListener("dragover", (event) => {
      event.preventDefault();
      document.body.classList.add("dragging");
    });
    document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
    document.addEventListener("drop", (event) => {
      event.preventDefault();
      document.body.classList.remove("dragging");
      const dropped = event.dataTransfer.files;
      if (dropped.length > 1) {
        pack(Array.from(dropped));
      } else if (dropped.length) {
        load(dropped[0]);
      }
    });
  }

  async function start() {
    module = await createVdisk({stdout: stdoutByte, stderr: stderrByte});
    api = {
      start: module.cwrap("vdisk_start", null, []),
      run: module.cwrap("vdisk_run", "number", ["string"]),
      transfers: module.cwrap("vdisk_transfers", "string", []),
      picture: module.cwrap("vdisk_picture", "string", []),
      table: module.cwrap("vdisk_table", "string", []),
      place: module.cwrap("vdisk_place", "string", ["number"]),
      describe: module.cwrap("vdisk_describe", "string", ["number", "number"]),
      layout: module.cwrap("vdisk_layout", "string", []),
      check: module.cwrap("vdisk_check", "string", ["number", "number"]),
      repair: module.cwrap("vdisk_repair", "number", ["number"]),
      replace: module.cwrap("vdisk_replace", "number", ["number", "number", "string"]),
      pack: module.cwrap("vdisk_pack", "number", ["string", "number"]),
      lab: module.cwrap("vdisk_lab", "string", ["string"]),
      complete: module.cwrap("vdisk_complete", "string", ["string"]),
    };
    layout = JSON.parse(api.layout());
    kImageName = layout.imageName;
    kImageSize = layout.imageSize;
    kUsedSize = layout.usedSize;
    kBlockSize = layout.blockSize;
    kLastBlock = layout.lastBlock;
    kFirstDataBlock = layout.firstDataBlock;
    kLastSlotBlock = layout.lastSlotBlock;
    buffer = module._malloc(kImageSize);
    focusedBlock = kFirstDataBlock;
    kKinds["#"][1] = `metadata (blocks 1-${kFirstDataBlock - 1})`;
    kKinds["-"][1] = `free, no slot can record it (${kLastSlotBlock + 1} up)`;
    lines = document.createElement("div");
    lines.className = "lines";
    $("#console-output").appendChild(lines);
    wire();
    if (restore()) {
      say("The image and the timeline of your last visit are back.");
      render(true);
    } else {
      begin(new Uint8Array(kImageSize));
    }
    openBlock(kFirstDataBlock);
    $("#console-input").focus({preventScroll: true});
  }

  window.vdiskPage = {
    ready: start(),
    run: async (line) => run(line),
    image: () => image(),
    load,
    pack,
    repair: async (preen) => repair(preen),
    // The lab, for the tests: runs `line` and gives its transfers; the
    // image a cut after `write` writes leaves, `keep` bytes of the next
    // one landing when given.
    lab: async (line) => {
      const result = labRun(line);
      return result && result.transfers.map((t) => ({write: t.write === 1, offset: t.offset, size: t.size, bytes: t.bytes ? Array.from(t.bytes) : null}));
    },
    labImage: (write, keep = null) => labImage(write, keep),
  };
})();
