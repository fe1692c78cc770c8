// tarvic view's page: frames from the server's API (/api/header,
// /api/frame/N) on a canvas, as big as the canvas shows them: zoomed out the
// frame in blocks of K x K pixels summed (?bin=K), zoomed in the region in
// sight at full resolution, 16-bit where the pixels fit (?bits=auto). Counts
// go from the minimum to the maximum on a colour map (greys: white to black,
// inverted, heat), linearly or logarithmically; pixels delivered as -1 and -2
// (the pixel mask's) and those at or above the overload count get colours of
// their own.
"use strict";

const MINUS_1 = [0, 90, 255];
const MINUS_2 = [230, 0, 0];
const OVERLOADED = [0, 200, 0];
const PREFETCH = 6;  // frames asked for ahead while playing
const KEPT = 12;     // images kept in the page
const ZOOM_STEP = 0.0015;  // per unit of the wheel's delta
const RINGS = 5;  // rings out to the farthest corner of the frame
const VALUES_FROM = 36;  // canvas pixels per frame pixel from which each pixel's value is written in it
// The resolutions of the rings of hexagonal ice (angstrom).
const ICE_RINGS = [3.897, 3.669, 3.441, 2.671, 2.249, 2.072, 1.948, 1.918, 1.883, 1.721];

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
  image: null,       // {frame, sum, x, y, w, h, bin, width, height, bits, pixels (Int32Array), stats}
  minimum: 0,        // the contrast's minimum
  maximum: null,     // the contrast's maximum as set by hand; null: automatic
  contrast: 1,       // the maximum in effect
  log: false,
  colours: "greys",
  scale: 1,          // canvas pixels per frame pixel
  offsetX: 0,        // canvas position of the frame's corner
  offsetY: 0,
  playing: false,
  shown: [],         // {frame, sum, bin, time}: each image put on screen, time since the page was opened (ms)
  rings: [],         // the resolutions of the rings drawn (angstrom)
  iceRings: [],      // those of the ice rings drawn
  pointer: null,     // the canvas position under the cursor
  loadedBytes: 0,    // bytes of the images' bodies received
};
window.tarvic = view;

function rgba(rgb) {
  return (255 << 24 | rgb[2] << 16 | rgb[1] << 8 | rgb[0]) >>> 0;
}
const MINUS_1_RGBA = rgba(MINUS_1);
const MINUS_2_RGBA = rgba(MINUS_2);
const OVERLOADED_RGBA = rgba(OVERLOADED);

// Each colour map's 256 colours, from the minimum (0) to the maximum (255).
function mapColour(name, level) {
  const t = level / 255;
  const channel = (x) => Math.round(255 * Math.min(1, Math.max(0, x)));
  if (name === "inverted") return [level, level, level];
  if (name === "heat") return [channel(3 * t), channel(3 * t - 1), channel(3 * t - 2)];  // black, red, yellow, white
  return [255 - level, 255 - level, 255 - level];
}
const MAPS = {};
for (const name of ["greys", "inverted", "heat"]) {
  MAPS[name] = new Uint32Array(256);
  for (let level = 0; level < 256; ++level) MAPS[name][level] = rgba(mapColour(name, level));
}
view.mapColour = mapColour;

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

// What a 16-bit body holds: counts up to 65533, -1 as 65535 and -2 as 65534.
function from16Bit(values) {
  const pixels = new Int32Array(values.length);
  for (let i = 0; i < values.length; ++i) {
    const value = values[i];
    pixels[i] = value === 65535 ? -1 : value === 65534 ? -2 : value;
  }
  return pixels;
}

// The statistics the automatic contrast starts from, of the counts per frame
// pixel (a block's sum over its pixels): the highest and the 99.9 % point
// (nearest rank) of the pixels not marked.
function statsOf(pixels, bin) {
  const histogram = new Uint32Array(65536);
  const large = [];
  let counted = 0;
  const perPixel = bin * bin;
  for (let i = 0; i < pixels.length; ++i) {
    const value = pixels[i];
    if (value === -1 || value === -2) continue;
    const count = Math.max(0, Math.floor(value / perPixel));
    ++counted;
    if (count < 65536) ++histogram[count];
    else large.push(count);
  }
  if (counted === 0) return {pixels: 0, maximum: null, percentile_99_9: null};
  large.sort((a, b) => a - b);
  const rank = Math.ceil(counted * 0.999);
  let below = 0;
  let percentile = null;
  let maximum = 0;
  for (let count = 0; count < 65536; ++count) {
    if (histogram[count] === 0) continue;
    below += histogram[count];
    maximum = count;
    if (percentile === null && below >= rank) percentile = count;
  }
  if (large.length > 0) maximum = large[large.length - 1];
  if (percentile === null) percentile = large[rank - below - 1];
  return {pixels: counted, maximum, percentile_99_9: percentile};
}

// The image the canvas shows best: the whole frame in blocks of about as
// many frame pixels as one canvas pixel covers, or at full resolution the
// part of the frame in sight.
function wantedSpec() {
  const {width, height} = view.header;
  const bin = Math.max(1, Math.floor(1 / view.scale));
  if (bin > 1) return {x: 0, y: 0, w: width, h: height, bin};
  const x = Math.max(0, Math.floor(-view.offsetX / view.scale));
  const y = Math.max(0, Math.floor(-view.offsetY / view.scale));
  const right = Math.min(width, Math.ceil((canvas.width - view.offsetX) / view.scale));
  const bottom = Math.min(height, Math.ceil((canvas.height - view.offsetY) / view.scale));
  if (right <= x || bottom <= y) return {x: 0, y: 0, w: width, h: height, bin: 1};
  return {x, y, w: right - x, h: bottom - y, bin: 1};
}

const loaded = new Map();  // "frame:sum:x:y:w:h:bin" -> promise of the image

function load(frame, sum, spec) {
  const key = [frame, sum, spec.x, spec.y, spec.w, spec.h, spec.bin].join(":");
  let image = loaded.get(key);
  if (image === undefined) {
    const {width, height} = view.header;
    let query = "?bits=auto";
    if (sum > 1) query += "&sum=" + sum;
    if (spec.w !== width || spec.h !== height) query += "&x=" + spec.x + "&y=" + spec.y + "&w=" + spec.w + "&h=" + spec.h;
    if (spec.bin > 1) query += "&bin=" + spec.bin;
    image = fetchOk("api/frame/" + frame + query).then(async (response) => {
      const buffer = await response.arrayBuffer();
      view.loadedBytes += buffer.byteLength;
      const bits = Number(response.headers.get("X-Image-Bits"));
      const pixels = bits === 16 ? from16Bit(new Uint16Array(buffer)) : new Int32Array(buffer);
      return {frame, sum, ...spec, bits, pixels, stats: statsOf(pixels, spec.bin),
              width: Number(response.headers.get("X-Image-Width")),
              height: Number(response.headers.get("X-Image-Height"))};
    });
    image.catch(() => loaded.delete(key));
    loaded.set(key, image);
    while (loaded.size > KEPT) loaded.delete(loaded.keys().next().value);
  }
  return image;
}

// --- drawing ----------------------------------------------------------------

function contrastOf(image) {
  if (view.maximum !== null) return view.maximum;
  return Math.max(view.minimum + 1, image.stats.percentile_99_9 || 1);
}

// The colour level (0 to 255) of `count` counts above the minimum, of a
// range of `range` counts.
function levelOf(count, range, log) {
  if (count <= 0) return 0;
  if (count >= range) return 255;
  return Math.min(255, log ? (Math.log1p(count) * 256 / Math.log1p(range)) | 0 : (count * 256 / range) | 0);
}

// The image's colours into frameCanvas, which has the image's size. A block
// of K x K pixels holds their sum: its counts per frame pixel are compared
// with the contrast's and the overload's.
function paint() {
  const image = view.image;
  const pixels = image.pixels;
  const perPixel = image.bin * image.bin;
  const low = view.minimum * perPixel;
  const range = Math.max(1, (view.contrast - view.minimum) * perPixel);
  const log = view.log;
  const map = MAPS[view.colours];
  const overload = $("overload").checked && typeof view.header.overload === "number"
    ? view.header.overload * perPixel : Infinity;
  if (frameCanvas.width !== image.width || frameCanvas.height !== image.height) {
    frameCanvas.width = image.width;
    frameCanvas.height = image.height;
  }
  const colours = frameContext.createImageData(image.width, image.height);
  const out = new Uint32Array(colours.data.buffer);
  const table = new Uint32Array(Math.min(range, 1 << 16) + 1);
  for (let count = 0; count < table.length; ++count) table[count] = map[levelOf(count, range, log)];
  for (let i = 0; i < pixels.length; ++i) {
    const value = pixels[i];
    if (value === -1) {
      out[i] = MINUS_1_RGBA;
    } else if (value === -2) {
      out[i] = MINUS_2_RGBA;
    } else if (value >= overload) {
      out[i] = OVERLOADED_RGBA;
    } else {
      const count = value - low;
      out[i] = count <= 0 ? map[0] : count < table.length ? table[count] : map[levelOf(count, range, log)];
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
  view.iceRings = [];
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.fillStyle = "#303030";
  context.fillRect(0, 0, canvas.width, canvas.height);
  const image = view.image;
  if (image === null) return;
  context.imageSmoothingEnabled = false;
  // the image's blocks each over bin x bin frame pixels, the last ones past the frame's edge
  context.setTransform(view.scale * image.bin, 0, 0, view.scale * image.bin,
                       view.offsetX + image.x * view.scale, view.offsetY + image.y * view.scale);
  context.drawImage(frameCanvas, 0, 0);
  context.setTransform(1, 0, 0, 1, 0, 0);
  if (view.scale >= VALUES_FROM && image.bin === 1) drawValues();
  if ($("rings").checked) drawRings();
  if ($("ice").checked) drawIceRings();
  if ($("beam").checked) drawBeamCentre();
}

// Each pixel's value written in it, black on light pixels, white on dark ones.
function drawValues() {
  const image = view.image;
  context.font = Math.min(16, Math.max(9, Math.floor(view.scale / 4))) + "px monospace";
  context.textAlign = "center";
  context.textBaseline = "middle";
  const range = Math.max(1, view.contrast - view.minimum);
  for (let y = 0; y < image.height; ++y) {
    const cy = view.offsetY + (image.y + y + 0.5) * view.scale;
    if (cy < -view.scale || cy > canvas.height + view.scale) continue;
    for (let x = 0; x < image.width; ++x) {
      const cx = view.offsetX + (image.x + x + 0.5) * view.scale;
      if (cx < -view.scale || cx > canvas.width + view.scale) continue;
      const value = image.pixels[y * image.width + x];
      const [r, g, b] = value < 0 ? [0, 0, 0] : mapColour(view.colours, levelOf(value - view.minimum, range, view.log));
      context.fillStyle = value < 0 || 0.3 * r + 0.59 * g + 0.11 * b < 128 ? "#ffffff" : "#000000";
      context.fillText(String(value), cx, cy);
    }
  }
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

// The resolutions of the ring list (angstrom), or null for automatic rings;
// throws for a list that does not parse.
function ringList() {
  const text = $("ring-list").value.trim();
  if (text === "") return null;
  return text.split(/[\s,;]+/).map((word) => {
    const d = Number(word);
    if (!(d > 0) || !isFinite(d)) throw new Error("'" + word + "' is not a resolution in \u00c5");
    return d;
  });
}

// Rings at resolutions of two significant digits, spread out to the farthest
// corner.
function automaticRings(g) {
  const {width, height} = view.header;
  const corners = [[0, 0], [width, 0], [0, height], [width, height]];
  const farthest = Math.max(...corners.map(([x, y]) => Math.hypot((x - g.beamX) * g.pixelX, (y - g.beamY) * g.pixelY)));
  const resolutions = new Set();
  for (let ring = 1; ring <= RINGS; ++ring) {
    resolutions.add(Number(resolutionAtRadius(g, (farthest * ring) / RINGS).toPrecision(2)));
  }
  return [...resolutions];
}

// The direction (angle on the canvas) from the beam towards the frame's
// farthest corner, where every ring crosses the frame: the labels go there.
function labelDirection(g) {
  const {width, height} = view.header;
  const corners = [[0, 0], [width, 0], [0, height], [width, height]];
  const reach = corners.map(([x, y]) => [Math.hypot((x - g.beamX) * g.pixelX, (y - g.beamY) * g.pixelY), x, y]);
  const [, cornerX, cornerY] = reach.reduce((a, b) => (b[0] > a[0] ? b : a));
  return Math.atan2((cornerY - g.beamY) * g.pixelY, (cornerX - g.beamX) * g.pixelX);
}

// A ring at resolution d (angstrom), with its label when given one; returns
// whether it reaches the detector.
function drawRing(g, d, label, towards) {
  if (!isFinite(d) || g.wavelength / (2 * d) >= 1) return false;
  const radius = g.distance * Math.tan(2 * Math.asin(g.wavelength / (2 * d)));
  const rx = (radius / g.pixelX) * view.scale;
  const ry = (radius / g.pixelY) * view.scale;
  const centreX = view.offsetX + g.beamX * view.scale;
  const centreY = view.offsetY + g.beamY * view.scale;
  context.beginPath();
  context.ellipse(centreX, centreY, rx, ry, 0, 0, 2 * Math.PI);
  context.stroke();
  if (label) {
    // on a dark box, readable over the light background and the dark centre alike
    const x = centreX + rx * Math.cos(towards);
    const y = centreY + ry * Math.sin(towards);
    const textWidth = context.measureText(label).width;
    context.save();
    context.fillStyle = "rgba(20, 20, 20, 0.8)";
    context.fillRect(x - textWidth / 2 - 3, y - 8, textWidth + 6, 16);
    context.fillStyle = context.strokeStyle;
    context.fillText(label, x, y);
    context.restore();
  }
  return true;
}

function drawRings() {
  const g = geometry();
  if (g === null) return;
  let resolutions;
  try {
    resolutions = ringList() || automaticRings(g);
    $("ring-list").classList.remove("wrong");
  } catch (error) {
    $("ring-list").classList.add("wrong");
    setStatus("rings: " + error.message, true);
    return;
  }
  context.strokeStyle = "rgb(255, 150, 0)";
  context.lineWidth = 1.5;
  context.font = "bold 12px sans-serif";
  context.textAlign = "center";
  context.textBaseline = "middle";
  const towards = labelDirection(g);
  for (const d of resolutions) {
    if (drawRing(g, d, d + " \u00c5", towards)) view.rings.push(d);
  }
}

function drawIceRings() {
  const g = geometry();
  if (g === null) return;
  context.save();
  context.strokeStyle = "rgb(0, 220, 255)";
  context.lineWidth = 1;
  context.setLineDash([4, 3]);
  for (const d of ICE_RINGS) {
    if (drawRing(g, d, null, 0)) view.iceRings.push(d);
  }
  context.restore();
}

// A cross at the beam centre, with a dark edge so that it shows on any colour.
function drawBeamCentre() {
  const g = geometry();
  if (g === null) return;
  const x = view.offsetX + g.beamX * view.scale;
  const y = view.offsetY + g.beamY * view.scale;
  view.beamCentre = {x, y};
  for (const [colour, width] of [["rgba(0, 0, 0, 0.8)", 4], ["rgb(255, 0, 255)", 2]]) {
    context.strokeStyle = colour;
    context.lineWidth = width;
    context.beginPath();
    context.moveTo(x - 10, y);
    context.lineTo(x + 10, y);
    context.moveTo(x, y - 10);
    context.lineTo(x, y + 10);
    context.stroke();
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
  if (!$("ring-list").classList.contains("wrong")) {
    setStatus((image.sum > 1 ? "frames " + image.frame + " to " + last : "frame " + image.frame) +
              " of " + view.header.frames + (image.bin > 1 ? ", blocks of " + image.bin + " \u00d7 " + image.bin : ""),
              false);
  }
  requestAnimationFrame(() => view.shown.push({frame: image.frame, sum: image.sum, bin: image.bin,
                                               time: performance.now()}));
}

let wanted = 0;  // the latest request, so that a slow answer to an older one is dropped

async function showFrame(frame) {
  view.frame = Math.min(Math.max(1, frame), view.header.frames - view.sum + 1);
  $("frame").value = view.frame;
  $("frame-number").value = view.frame;
  const request = ++wanted;
  try {
    const image = await load(view.frame, view.sum, wantedSpec());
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

// After a zoom or a pan, the image that fits the new view, once it has
// settled a moment.
let refetch = null;
function refetchSoon() {
  clearTimeout(refetch);
  refetch = setTimeout(() => {
    const spec = wantedSpec();
    const image = view.image;
    if (image && !view.playing && (image.bin !== spec.bin || image.x !== spec.x || image.y !== spec.y ||
                                   image.w !== spec.w || image.h !== spec.h)) {
      showFrame(view.frame);
    }
  }, 150);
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
  $("minimum").value = view.minimum;
}

$("maximum").addEventListener("input", () => {
  const t = Number($("maximum").value) / Number($("maximum").max);
  view.maximum = Math.max(view.minimum + 1, Math.round(Math.exp(t * Math.log(sliderTop()))));
  redraw();
});
$("maximum-number").addEventListener("change", () => {
  const value = Number($("maximum-number").value);
  if (value > view.minimum) view.maximum = value;
  redraw();
});
$("minimum").addEventListener("change", () => {
  const value = Math.round(Number($("minimum").value));
  if (Number.isFinite(value) && value >= 0 && (view.maximum === null || value < view.maximum)) view.minimum = value;
  redraw();
});
$("auto").addEventListener("click", () => {
  view.minimum = 0;
  view.maximum = null;
  redraw();
});
$("log").addEventListener("change", () => {
  view.log = $("log").checked;
  redraw();
});
$("colours").addEventListener("change", () => {
  view.colours = $("colours").value;
  redraw();
});
$("overload").addEventListener("change", redraw);
for (const id of ["rings", "ice", "beam"]) $(id).addEventListener("change", draw);
$("ring-list").addEventListener("change", () => {
  $("ring-list").classList.remove("wrong");
  draw();
  if (!$("ring-list").classList.contains("wrong") && view.image) show(view.image);
});
$("fit").addEventListener("click", () => {
  fit();
  draw();
  refetchSoon();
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
    const spec = wantedSpec();
    for (let ahead = 0, frame = next; ahead < PREFETCH; ++ahead, frame = following(frame)) {
      load(frame, step, spec).catch(() => {});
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
  if (event.target instanceof HTMLInputElement && (event.target.type === "number" || event.target.type === "text")) return;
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
  const image = view.image;
  const pixel = view.pointer && image ? pixelAt(view.pointer.x, view.pointer.y) : null;
  if (pixel === null) {
    $("readout").textContent = "";
    return;
  }
  const column = Math.floor((pixel.x - image.x) / image.bin);
  const row = Math.floor((pixel.y - image.y) / image.bin);
  let text = "x " + pixel.x + ", y " + pixel.y;
  if (column < 0 || row < 0 || column >= image.width || row >= image.height) {
    text += ", value not loaded yet";
  } else {
    const value = image.pixels[row * image.width + column];
    text += image.bin > 1 ? ", block of " + image.bin + " \u00d7 " + image.bin + " summed " + value : ", value " + value;
  }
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
  refetchSoon();
}, {passive: false});

canvas.addEventListener("mousedown", (event) => {
  drag = {x: event.offsetX, y: event.offsetY};
  canvas.classList.add("dragging");
});
window.addEventListener("mouseup", () => {
  if (drag !== null) refetchSoon();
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
    refetchSoon();
  }
}
// The stage changes size with the window, and with the controls and the
// footer as their texts change.
new ResizeObserver(resize).observe($("stage"));

// --- start ----------------------------------------------------------------------

async function start() {
  try {
    view.header = await (await fetchOk("api/header")).json();
  } catch (error) {
    setStatus("header: " + error.message, true);
    return;
  }
  const {width, height, frames} = view.header;
  $("frame").max = frames;
  $("frame-number").max = frames;
  $("sum").max = frames;
  $("frames").textContent = "of " + frames + " (" + width + " \u00d7 " + height + ")";
  resize();
  await showFrame(1);
}

start();
