// tarvic view's page: frames from the server's API (/api/header,
// /api/frame/N, /api/frame/N/stats) on a canvas. Counts go from white (0) to
// black (the maximum and above), linearly or logarithmically; pixels
// delivered as -1 and -2 (the pixel mask's) get colours of their own.
"use strict";

const MINUS_1 = [0, 90, 255];
const MINUS_2 = [230, 0, 0];
const PREFETCH = 6;  // frames asked for ahead while playing
const KEPT = 12;     // frames kept in the page
const ZOOM_STEP = 0.0015;  // per unit of the wheel's delta
const RINGS = 5;  // rings out to the farthest corner of the frame

const $ = (id) => document.getElementById(id);
const canvas = $("canvas");
const context = canvas.getContext("2d");
const frameCanvas = document.createElement("canvas");
const frameContext = frameCanvas.getContext("2d");

// What is on screen; window.tarvic lets the browser tests and the benchmark
// see it.
const view = {
  header: null,
  frame: 1,
  sum: 1,
  image: null,       // {frame, sum, pixels (Int32Array), stats}
  maximum: null,     // the contrast's maximum as set by hand; null: automatic
  contrast: 1,       // the maximum in effect
  log: false,
  scale: 1,          // canvas pixels per frame pixel
  offsetX: 0,        // canvas position of the frame's corner
  offsetY: 0,
  playing: false,
  shown: [],         // {frame, sum, time}: each image put on screen, time since the page was opened (ms)
  rings: [],         // the resolutions of the rings drawn (angstrom)
  pointer: null,     // the canvas position under the cursor
};
window.tarvic = view;

function rgba(rgb) {
  return (255 << 24 | rgb[2] << 16 | rgb[1] << 8 | rgb[0]) >>> 0;
}
const MINUS_1_RGBA = rgba(MINUS_1);
const MINUS_2_RGBA = rgba(MINUS_2);
const GREYS = new Uint32Array(256);
for (let level = 0; level < 256; ++level) GREYS[level] = rgba([255 - level, 255 - level, 255 - level]);

// --- the API ----------------------------------------------------------------

// The token came in the page's address; the page sends it in a header,
// which goes to this server alone.
const TOKEN = new URLSearchParams(location.search).get("token") || "";

async function fetchOk(url) {
  const response = await fetch(url, {headers: {"X-Tarvic-Token": TOKEN}});
  if (!response.ok) {
    let message = response.status + " " + response.statusText;
    try {
      const body = await response.json();
      message = body.line || body.error || message;
    } catch (e) {
      // not JSON: the status says it
    }
    throw new Error(message);
  }
  return response;
}

const loaded = new Map();  // "frame:sum" -> promise of the image

function load(frame, sum) {
  const key = frame + ":" + sum;
  let image = loaded.get(key);
  if (image === undefined) {
    const query = sum > 1 ? "?sum=" + sum : "";
    image = Promise.all([
      fetchOk("api/frame/" + frame + query).then((response) => response.arrayBuffer()),
      fetchOk("api/frame/" + frame + "/stats" + query).then((response) => response.json()),
    ]).then(([buffer, stats]) => ({frame, sum, pixels: new Int32Array(buffer), stats}));
    image.catch(() => loaded.delete(key));
    loaded.set(key, image);
    while (loaded.size > KEPT) loaded.delete(loaded.keys().next().value);
  }
  return image;
}

// --- drawing ----------------------------------------------------------------

function contrastOf(image) {
  if (view.maximum !== null) return view.maximum;
  return Math.max(1, image.stats.percentile_99_9 || 1);
}

// The grey of a count from 1 to below the maximum `top`.
function greyOf(value, top, log) {
  return GREYS[log ? (Math.log1p(value) * 256 / Math.log1p(top)) | 0 : (value * 256 / top) | 0];
}

const TABLE_SIZE = 1 << 16;  // counts whose colours are looked up
let table = {top: 0, log: false, colours: new Uint32Array(TABLE_SIZE)};
let colours = null;  // the frame's colours, as the canvas takes them

// The image's colours into frameCanvas, which has the frame's size.
function paint() {
  const pixels = view.image.pixels;
  const top = view.contrast;
  const log = view.log;
  if (table.top !== top || table.log !== log) {
    table = {top, log, colours: table.colours};
    for (let value = 1; value < Math.min(top, TABLE_SIZE); ++value) table.colours[value] = greyOf(value, top, log);
  }
  const lookup = table.colours;
  lookup[0] = GREYS[0];
  if (colours === null) colours = frameContext.createImageData(view.header.width, view.header.height);
  const out = new Uint32Array(colours.data.buffer);
  for (let i = 0; i < pixels.length; ++i) {
    const value = pixels[i];
    if (value >= top) {
      out[i] = GREYS[255];
    } else if (value >= 0) {
      out[i] = value < TABLE_SIZE ? lookup[value] : greyOf(value, top, log);
    } else {
      out[i] = value === -1 ? MINUS_1_RGBA : value === -2 ? MINUS_2_RGBA : GREYS[0];
    }
  }
  frameContext.putImageData(colours, 0, 0);
}

function fit() {
  const {width, height} = view.header;
  view.scale = Math.min(canvas.width / width, canvas.height / height);
  view.offsetX = (canvas.width - width * view.scale) / 2;
  view.offsetY = (canvas.height - height * view.scale) / 2;
}

function draw() {
  view.rings = [];
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.fillStyle = "#303030";
  context.fillRect(0, 0, canvas.width, canvas.height);
  if (view.image === null) return;
  context.imageSmoothingEnabled = false;
  context.setTransform(view.scale, 0, 0, view.scale, view.offsetX, view.offsetY);
  context.drawImage(frameCanvas, 0, 0);
  context.setTransform(1, 0, 0, 1, 0, 0);
  if ($("rings").checked) drawRings();
}

// --- geometry -----------------------------------------------------------------

// The geometry, or null when the master lacks any of it: the beam centre in
// pixels from the first pixel's corner, the detector distance and the pixel
// sizes in mm, the wavelength in angstrom. The detector is taken as flat and
// square to the beam.
function geometry() {
  const g = view.header && view.header.geometry;
  if (!g) return null;
  const values = {
    beamX: g.beam_centre_x_px, beamY: g.beam_centre_y_px, distance: g.detector_distance_mm,
    wavelength: g.wavelength_A, pixelX: g.pixel_size_x_mm, pixelY: g.pixel_size_y_mm,
  };
  if (Object.values(values).some((value) => typeof value !== "number")) return null;
  return values.distance > 0 && values.wavelength > 0 && values.pixelX > 0 && values.pixelY > 0 ? values : null;
}

// The resolution in angstrom at `radius` mm from the beam on the detector.
function resolutionAtRadius(g, radius) {
  const twoTheta = Math.atan2(radius, g.distance);
  return twoTheta > 0 ? g.wavelength / (2 * Math.sin(twoTheta / 2)) : Infinity;
}

// The resolution in angstrom at the centre of pixel (x, y), or null.
function resolutionAt(x, y) {
  const g = geometry();
  if (g === null) return null;
  return resolutionAtRadius(g, Math.hypot((x + 0.5 - g.beamX) * g.pixelX, (y + 0.5 - g.beamY) * g.pixelY));
}

// Rings at resolutions of two significant digits, spread out to the farthest
// corner.
function drawRings() {
  const g = geometry();
  if (g === null) return;
  const {width, height} = view.header;
  const corners = [[0, 0], [width, 0], [0, height], [width, height]];
  const reach = corners.map(([x, y]) => [Math.hypot((x - g.beamX) * g.pixelX, (y - g.beamY) * g.pixelY), x, y]);
  const [farthest, cornerX, cornerY] = reach.reduce((a, b) => (b[0] > a[0] ? b : a));
  // the labels on the way to that corner, where every ring crosses the frame
  const towards = Math.atan2((cornerY - g.beamY) * g.pixelY, (cornerX - g.beamX) * g.pixelX);
  const resolutions = new Set();
  for (let ring = 1; ring <= RINGS; ++ring) {
    resolutions.add(Number(resolutionAtRadius(g, (farthest * ring) / RINGS).toPrecision(2)));
  }
  context.strokeStyle = "rgba(255, 150, 0, 0.9)";
  context.fillStyle = "rgba(255, 150, 0, 1)";
  context.lineWidth = 1;
  context.font = "12px sans-serif";
  context.textAlign = "center";
  const centreX = view.offsetX + g.beamX * view.scale;
  const centreY = view.offsetY + g.beamY * view.scale;
  for (const d of resolutions) {
    if (!isFinite(d) || g.wavelength / (2 * d) >= 1) continue;
    const radius = g.distance * Math.tan(2 * Math.asin(g.wavelength / (2 * d)));
    const rx = (radius / g.pixelX) * view.scale;
    const ry = (radius / g.pixelY) * view.scale;
    context.beginPath();
    context.ellipse(centreX, centreY, rx, ry, 0, 0, 2 * Math.PI);
    context.stroke();
    context.fillText(d + " \u00c5", centreX + rx * Math.cos(towards), centreY + ry * Math.sin(towards) - 3);
    view.rings.push(d);
  }
}

// --- showing an image -----------------------------------------------------------

function setStatus(text, failed) {
  $("status").textContent = text;
  $("status").classList.toggle("failed", failed);
}

function show(image) {
  view.image = image;
  view.contrast = contrastOf(image);
  paint();
  draw();
  updateContrastControls();
  updateReadout();
  const last = image.frame + image.sum - 1;
  setStatus((image.sum > 1 ? "frames " + image.frame + " to " + last : "frame " + image.frame) +
            " of " + view.header.frames, false);
  requestAnimationFrame(() => view.shown.push({frame: image.frame, sum: image.sum, time: performance.now()}));
}

let wanted = 0;  // the latest request, so that a slow answer to an older one is dropped

async function showFrame(frame) {
  view.frame = Math.min(Math.max(1, frame), view.header.frames - view.sum + 1);
  $("frame").value = view.frame;
  $("frame-number").value = view.frame;
  const request = ++wanted;
  try {
    const image = await load(view.frame, view.sum);
    if (request === wanted) show(image);
  } catch (error) {
    if (request === wanted) setStatus("frame " + view.frame + ": " + error.message, true);
  }
}

function redraw() {
  if (view.image === null) return;
  view.contrast = contrastOf(view.image);
  paint();
  draw();
  updateContrastControls();
}

// --- contrast ---------------------------------------------------------------------

// The slider runs from 1 to the image's highest count on a logarithmic scale.
function sliderTop() {
  return Math.max(2, view.image ? view.image.stats.maximum || 2 : 2);
}

function updateContrastControls() {
  const steps = Number($("maximum").max);
  $("maximum").value = Math.round((Math.log(view.contrast) / Math.log(sliderTop())) * steps);
  $("maximum-number").value = view.contrast;
}

$("maximum").addEventListener("input", () => {
  const t = Number($("maximum").value) / Number($("maximum").max);
  view.maximum = Math.max(1, Math.round(Math.exp(t * Math.log(sliderTop()))));
  redraw();
});
$("maximum-number").addEventListener("change", () => {
  const value = Number($("maximum-number").value);
  if (value >= 1) view.maximum = value;
  redraw();
});
$("auto").addEventListener("click", () => {
  view.maximum = null;
  redraw();
});
$("log").addEventListener("change", () => {
  view.log = $("log").checked;
  redraw();
});
$("rings").addEventListener("change", draw);
$("fit").addEventListener("click", () => {
  fit();
  draw();
});

// --- frames ---------------------------------------------------------------------

$("frame").addEventListener("input", () => showFrame(Number($("frame").value)));
$("frame-number").addEventListener("change", () => showFrame(Number($("frame-number").value)));
$("previous").addEventListener("click", () => showFrame(view.frame - view.sum));
$("next").addEventListener("click", () => showFrame(view.frame + view.sum));
$("sum").addEventListener("change", () => {
  view.sum = Math.min(Math.max(1, Math.round(Number($("sum").value)) || 1), view.header.frames);
  $("sum").value = view.sum;
  showFrame(view.frame);
});

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Shows one image after the other, at most at the frame rate asked for, the
// next ones asked for ahead; from the last frame on to the first.
async function play() {
  view.playing = true;
  $("play").textContent = "pause";
  let lastShown = performance.now();
  while (view.playing) {
    const step = view.sum;
    const following = (frame) => (frame + step > view.header.frames - step + 1 ? 1 : frame + step);
    const next = following(view.frame);
    for (let ahead = 0, frame = next; ahead < PREFETCH; ++ahead, frame = following(frame)) {
      load(frame, step).catch(() => {});
    }
    const interval = 1000 / Math.max(1, Number($("fps").value) || 10);
    const wait = interval - (performance.now() - lastShown);
    if (wait > 0) await sleep(wait);
    if (!view.playing) break;
    await showFrame(next);
    lastShown = performance.now();
    if ($("status").classList.contains("failed")) break;
  }
  view.playing = false;
  $("play").textContent = "play";
}

$("play").addEventListener("click", () => {
  if (view.playing) {
    view.playing = false;
  } else {
    play();
  }
});

document.addEventListener("keydown", (event) => {
  if (event.target instanceof HTMLInputElement && event.target.type === "number") return;
  if (event.key === "ArrowLeft") showFrame(view.frame - view.sum);
  else if (event.key === "ArrowRight") showFrame(view.frame + view.sum);
  else if (event.key === " ") $("play").click();
  else return;
  event.preventDefault();
});

// --- zoom, pan and the readout ---------------------------------------------------

// The frame pixel under a canvas position, or null outside the frame.
function pixelAt(x, y) {
  const px = Math.floor((x - view.offsetX) / view.scale);
  const py = Math.floor((y - view.offsetY) / view.scale);
  if (view.header === null || px < 0 || py < 0 || px >= view.header.width || py >= view.header.height) return null;
  return {x: px, y: py};
}

// The canvas position of the centre of frame pixel (x, y).
view.canvasPosition = (x, y) => ({
  x: view.offsetX + (x + 0.5) * view.scale,
  y: view.offsetY + (y + 0.5) * view.scale,
});

function updateReadout() {
  const pixel = view.pointer && view.image ? pixelAt(view.pointer.x, view.pointer.y) : null;
  if (pixel === null) {
    $("readout").textContent = "";
    return;
  }
  const value = view.image.pixels[pixel.y * view.header.width + pixel.x];
  let text = "x " + pixel.x + ", y " + pixel.y + ", value " + value;
  const d = resolutionAt(pixel.x, pixel.y);
  if (d !== null) text += ", resolution " + (isFinite(d) ? d.toFixed(2) + " \u00c5" : "\u221e");
  $("readout").textContent = text;
}

let drag = null;

canvas.addEventListener("wheel", (event) => {
  event.preventDefault();
  const factor = Math.exp(-event.deltaY * ZOOM_STEP);
  const scale = Math.min(Math.max(view.scale * factor, 0.01), 200);
  view.offsetX = event.offsetX - ((event.offsetX - view.offsetX) * scale) / view.scale;
  view.offsetY = event.offsetY - ((event.offsetY - view.offsetY) * scale) / view.scale;
  view.scale = scale;
  draw();
  updateReadout();
}, {passive: false});

canvas.addEventListener("mousedown", (event) => {
  drag = {x: event.offsetX, y: event.offsetY};
  canvas.classList.add("dragging");
});
window.addEventListener("mouseup", () => {
  drag = null;
  canvas.classList.remove("dragging");
});
canvas.addEventListener("mousemove", (event) => {
  if (drag !== null) {
    view.offsetX += event.offsetX - drag.x;
    view.offsetY += event.offsetY - drag.y;
    drag = {x: event.offsetX, y: event.offsetY};
    draw();
  }
  view.pointer = {x: event.offsetX, y: event.offsetY};
  updateReadout();
});
canvas.addEventListener("mouseleave", () => {
  view.pointer = null;
  updateReadout();
});

function resize() {
  const stage = $("stage");
  canvas.width = stage.clientWidth;
  canvas.height = stage.clientHeight;
  if (view.header !== null) {
    fit();
    draw();
  }
}
window.addEventListener("resize", resize);

// --- start ----------------------------------------------------------------------

async function start() {
  try {
    view.header = await (await fetchOk("api/header")).json();
  } catch (error) {
    setStatus("header: " + error.message, true);
    return;
  }
  const {width, height, frames} = view.header;
  frameCanvas.width = width;
  frameCanvas.height = height;
  $("frame").max = frames;
  $("frame-number").max = frames;
  $("sum").max = frames;
  $("frames").textContent = "of " + frames + " (" + width + " \u00d7 " + height + ")";
  resize();
  await showFrame(1);
}

// The first frame is asked for at once, with the header.
load(1, 1).catch(() => {});
start();
