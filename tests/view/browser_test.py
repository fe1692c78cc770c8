#!/usr/bin/python3
"""tarvic view's page in headless Chromium, driven by Selenium: on fixture
collections that look like diffraction, the canvas shows the frame the API
serves (the colours at the mask's -1 and -2 pixels, at and above the overload
count, at counts above the contrast's maximum, at the minimum and in between,
on each colour map), the readout under the cursor gives the API's values, and
zoom (with the values written in the pixels), contrast, colour maps, rings
(chosen, automatic and of ice), the beam centre, a frame change, a sum and
playing take effect; a frame larger than the canvas comes in blocks, 16-bit;
the controls fit a 1280-pixel window. With --screenshots DIR it also writes
the pictures docs/usage.md shows."""

import argparse
import http.server
import json
import math
import os
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

MINUS_1 = (0, 90, 255)
MINUS_2 = (230, 0, 0)
OVERLOADED = (0, 200, 0)
WIDTH, HEIGHT, FRAMES = 96, 64, 6
BIG_WIDTH, BIG_HEIGHT = 2400, 1800  # larger than the canvas: shown in blocks of 2 x 2

ARGS = None


def start_browser(width=1200, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    options.add_argument("--window-size=%d,%d" % (width, height))
    options.add_argument("--force-device-scale-factor=1")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class View:
    """tarvic view on a master file, stopped with SIGINT at the end."""

    def __init__(self, master):
        self.process = subprocess.Popen([ARGS.tarvic, "view", master], stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        self.token = self.url.split("?token=")[1]
        self.base = self.url.split("/?token=")[0]

    def api(self, path):
        separator = "&" if "?" in path else "?"
        with urllib.request.urlopen(self.base + path + separator + "token=" + self.token) as response:
            return response.read()

    def frame(self, n, query=""):
        body = self.api("/api/frame/%d%s" % (n, query))
        return struct.unpack("<%di" % (len(body) // 4), body)

    def stop(self):
        self.process.send_signal(2)
        assert self.process.wait(timeout=20) == 0


def map_colour(colours, level):
    """The colour maps' colours, from the minimum (level 0) to the maximum (255)."""
    channel = lambda x: round(255 * min(1.0, max(0.0, x)))
    t = level / 255
    if colours == "inverted":
        return (level,) * 3
    if colours == "heat":  # black, red, yellow, white
        return (channel(3 * t), channel(3 * t - 1), channel(3 * t - 2))
    return (255 - level,) * 3


def expected_colour(value, scale):
    """The colour of `value` (a count, or a sum of `block` pixels) under the
    scale: minimum, maximum, log, colours, overload (None: not shown)."""
    if value in (-1, -2):
        return MINUS_1 if value == -1 else MINUS_2
    block = scale.get("block", 1)
    if scale.get("overload") is not None and value >= scale["overload"] * block:
        return OVERLOADED
    count = value - scale.get("minimum", 0) * block
    span = (scale["maximum"] - scale.get("minimum", 0)) * block
    if count <= 0:
        level = 0
    elif count >= span:
        level = 255
    elif scale.get("log"):
        level = min(255, int(math.log1p(count) * 256 / math.log1p(span)))
    else:
        level = min(255, int(count * 256 / span))
    return map_colour(scale.get("colours", "greys"), level)


def write_collection(name, *options):
    collection = os.path.join(ARGS.work, name)
    subprocess.run([sys.executable, ARGS.fixture_writer, "--out", collection, "--filter", "bitshuffle", "--geometry",
                    "--pattern", "diffraction"] + list(options), check=True, stdout=subprocess.DEVNULL)
    return os.path.join(collection, "master.h5")


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        master = write_collection("collection", "--width", str(WIDTH), "--height", str(HEIGHT), "--frames",
                                  str(FRAMES), "--frames-per-file", "2", "--beam-centre", "60.5,20.25")
        cls.view = View(master)
        cls.header = json.loads(cls.view.api("/api/header"))
        cls.geometry = cls.header["geometry"]
        cls.browser = start_browser()
        cls.browser.get(cls.view.url)
        cls.canvas = cls.browser.find_element(By.ID, "canvas")
        cls.wait_shown(cls, 1)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.view.stop()

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def wait_shown(self, frame, sum=1):
        WebDriverWait(self.browser, 20).until(lambda browser: browser.execute_script(
            "const s = tarvic.shown; return s.length > 0 && s[s.length - 1].frame === arguments[0] &&"
            " s[s.length - 1].sum === arguments[1] && tarvic.image.frame === arguments[0]", frame, sum))

    def colour_at(self, x, y):
        """The colour on the canvas at the centre of frame pixel (x, y)."""
        return tuple(self.js("const p = tarvic.canvasPosition(arguments[0], arguments[1]);"
                             "return Array.from(arguments[2].getContext('2d')"
                             ".getImageData(Math.floor(p.x), Math.floor(p.y), 1, 1).data.slice(0, 3));",
                             x, y, self.canvas))

    def point_at(self, x, y):
        """Moves the cursor onto frame pixel (x, y); returns the readout."""
        position = self.js("return tarvic.canvasPosition(arguments[0], arguments[1])", x, y)
        size = self.canvas.size
        ActionChains(self.browser).move_to_element_with_offset(
            self.canvas, int(position["x"] - size["width"] / 2), int(position["y"] - size["height"] / 2)).perform()
        return self.browser.find_element(By.ID, "readout").get_attribute("textContent")

    def set_value(self, element_id, value):
        self.js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                "e.dispatchEvent(new Event('change'))", element_id, str(value))

    def scale(self, **changes):
        """The page's scale now, with `changes`."""
        scale = self.js("return {minimum: tarvic.minimum, maximum: tarvic.contrast, log: tarvic.log,"
                        " colours: tarvic.colours, block: tarvic.image.bin * tarvic.image.bin,"
                        " overload: document.getElementById('overload').checked ? tarvic.header.overload : null}")
        scale.update(changes)
        return scale

    def sample_pixels(self, pixels, scale, required, width=WIDTH, block=1):
        """Pixels (or blocks of pixels) of each kind wholly on screen: -1, -2,
        at the minimum or below, at or above the maximum, in between, overloaded."""
        v = self.js("return {scale: tarvic.scale * tarvic.image.bin, x: tarvic.offsetX, y: tarvic.offsetY,"
                    " width: arguments[0].width, height: arguments[0].height}", self.canvas)
        low, high = scale.get("minimum", 0) * block, scale["maximum"] * block
        overload = scale.get("overload")
        kinds = {}
        for i, value in enumerate(pixels):
            x, y = v["x"] + (i % width + 0.5) * v["scale"], v["y"] + (i // width + 0.5) * v["scale"]
            if not (0 <= x < v["width"] and 0 <= y < v["height"]):
                continue
            kind = (value if value in (-1, -2) else "overloaded" if overload is not None and value >= overload * block
                    else "low" if value <= low else "top" if value >= high
                    else "middle" if low + (high - low) * 0.2 < value < low + (high - low) * 0.8 else None)
            if kind is not None and kind not in kinds:
                kinds[kind] = (i % width, i // width, value)
        self.assertLessEqual(required, set(kinds))
        return kinds

    def check_colours(self, pixels, scale, required=frozenset({-1, -2, "low", "top", "middle", "overloaded"})):
        for kind, (x, y, value) in self.sample_pixels(pixels, scale, required).items():
            with self.subTest(kind=kind, x=x, y=y, value=value):
                self.assertEqual(self.colour_at(x, y), expected_colour(value, scale))

    def readout(self, x, y, value):
        """The readout for pixel (x, y): its value and the resolution at its centre."""
        g = self.geometry
        radius = math.hypot((x + 0.5 - g["beam_centre_x_px"]) * g["pixel_size_x_mm"],
                            (y + 0.5 - g["beam_centre_y_px"]) * g["pixel_size_y_mm"])
        d = g["wavelength_A"] / (2 * math.sin(math.atan(radius / g["detector_distance_mm"]) / 2))
        return "x %d, y %d, value %d, resolution %.2f \u00c5" % (x, y, value, d)

    def test_1_frame_colours_and_readout(self):
        pixels = self.view.frame(1)
        # the automatic maximum: the frame's 99.9 % point, as the API works it out
        stats = json.loads(self.view.api("/api/frame/1/stats"))
        self.assertEqual(self.js("return tarvic.image.stats.percentile_99_9"), stats["percentile_99_9"])
        self.assertEqual(self.js("return tarvic.contrast"), stats["percentile_99_9"])
        self.assertEqual(self.js("return [tarvic.image.bin, tarvic.image.w, tarvic.image.h]"), [1, WIDTH, HEIGHT])
        for overlay in ("rings", "beam"):  # off: they cross pixels
            self.browser.find_element(By.ID, overlay).click()
        self.assertEqual(self.header["overload"], 12345)
        self.check_colours(pixels, self.scale())
        for x, y in [(0, 0), (WIDTH - 1, HEIGHT - 1), (17, 23), (50, 5)]:
            with self.subTest(x=x, y=y):
                self.assertEqual(self.point_at(x, y), self.readout(x, y, pixels[y * WIDTH + x]))
        # the overload colour off: those pixels are counts above the maximum
        self.browser.find_element(By.ID, "overload").click()
        self.check_colours(pixels, self.scale(), required={"top", "middle"})
        overloaded = [i for i, value in enumerate(pixels) if value >= 12345]
        self.assertTrue(overloaded)
        self.assertEqual(self.colour_at(overloaded[0] % WIDTH, overloaded[0] // WIDTH), (0, 0, 0))
        self.browser.find_element(By.ID, "overload").click()

    def zoom_at(self, x, y, wheel):
        position = self.js("return tarvic.canvasPosition(arguments[0], arguments[1])", x, y)
        size = self.canvas.size
        origin = ScrollOrigin.from_element(self.canvas, int(position["x"] - size["width"] / 2),
                                           int(position["y"] - size["height"] / 2))
        ActionChains(self.browser).scroll_from_origin(origin, 0, wheel).perform()

    def test_2_zoom_keeps_the_pixel_under_the_cursor(self):
        pixels = self.view.frame(1)
        before = self.js("return tarvic.scale")
        readout = self.point_at(40, 30)
        self.zoom_at(40, 30, -400)
        WebDriverWait(self.browser, 5).until(lambda b: b.execute_script("return tarvic.scale") > before * 1.5)
        self.assertEqual(self.point_at(40, 30), readout)
        self.check_colours(pixels, self.scale(), required={"middle"})
        # a pixel is one colour until the values are written in the pixels
        corner = self.js("const p = tarvic.canvasPosition(40, 30); const s = Math.floor(tarvic.scale);"
                         "return Array.from(arguments[0].getContext('2d').getImageData(Math.ceil(p.x - s / 2) + 1,"
                         " Math.ceil(p.y - s / 2) + 1, s - 3, s - 3).data)", self.canvas)
        self.assertEqual(len({tuple(corner[i:i + 3]) for i in range(0, len(corner), 4)}), 1)
        # zoomed in further, only the region in sight comes, at full resolution, the values written in it
        self.zoom_at(40, 30, -1500)
        WebDriverWait(self.browser, 10).until(lambda b: b.execute_script(
            "return tarvic.scale >= 36 && tarvic.image.w < arguments[0] && tarvic.image.bin === 1", WIDTH))
        image = self.js("return {x: tarvic.image.x, y: tarvic.image.y, w: tarvic.image.w, h: tarvic.image.h}")
        self.assertTrue(image["x"] <= 40 < image["x"] + image["w"] and image["y"] <= 30 < image["y"] + image["h"], image)
        self.assertEqual(self.point_at(40, 30), readout)
        square = self.js("const p = tarvic.canvasPosition(40, 30); const s = Math.floor(tarvic.scale);"
                         "return Array.from(arguments[0].getContext('2d').getImageData(Math.ceil(p.x - s / 2) + 1,"
                         " Math.ceil(p.y - s / 2) + 1, s - 3, s - 3).data)", self.canvas)
        colours = {tuple(square[i:i + 3]) for i in range(0, len(square), 4)}
        fill = expected_colour(pixels[30 * WIDTH + 40], self.scale())
        self.assertIn(fill, colours)
        self.assertTrue(({(0, 0, 0), (255, 255, 255)} - {fill}) & colours, colours)  # the digits, black or white
        if ARGS.screenshots:
            self.browser.save_screenshot(os.path.join(ARGS.screenshots, "view-zoom.png"))
        self.browser.find_element(By.ID, "fit").click()
        self.assertAlmostEqual(self.js("return tarvic.scale"), before)
        WebDriverWait(self.browser, 10).until(lambda b: b.execute_script("return tarvic.image.w") == WIDTH)

    def test_3_contrast_and_colour_maps(self):
        pixels = self.view.frame(1)
        self.set_value("maximum-number", 60)
        self.set_value("minimum", 5)
        self.assertEqual(self.js("return [tarvic.minimum, tarvic.contrast]"), [5, 60])
        self.check_colours(pixels, self.scale())
        self.browser.find_element(By.ID, "log").click()
        self.check_colours(pixels, self.scale(log=True))
        self.browser.find_element(By.ID, "log").click()
        for colours in ("inverted", "heat", "greys"):
            with self.subTest(colours=colours):
                self.js("const e = document.getElementById('colours'); e.value = arguments[0];"
                        "e.dispatchEvent(new Event('change'))", colours)
                self.check_colours(pixels, self.scale(colours=colours))
        self.browser.find_element(By.ID, "auto").click()
        self.assertEqual(self.js("return [tarvic.minimum, tarvic.contrast]"),
                         [0, self.js("return tarvic.image.stats.percentile_99_9")])

    def test_4_frame_change_and_sum(self):
        self.browser.find_element(By.ID, "next").click()
        self.wait_shown(2)
        pixels = self.view.frame(2)
        self.assertNotEqual(pixels, self.view.frame(1))
        self.check_colours(pixels, self.scale())
        self.assertEqual(self.point_at(33, 44), self.readout(33, 44, pixels[44 * WIDTH + 33]))

        self.set_value("sum", 3)
        self.wait_shown(2, 3)
        summed = self.view.frame(2, "?sum=3")
        self.set_value("maximum-number", 200)  # the automatic one is the extremes' of three frames
        self.check_colours(summed, self.scale(), required={-1, "top", "middle", "overloaded"})
        self.browser.find_element(By.ID, "auto").click()
        self.assertEqual(self.point_at(33, 44), self.readout(33, 44, summed[44 * WIDTH + 33]))
        self.set_value("sum", 1)
        self.wait_shown(2)

    def test_5_play(self):
        self.set_value("fps", 20)
        count = self.js("return tarvic.shown.length")
        self.browser.find_element(By.ID, "play").click()
        WebDriverWait(self.browser, 20).until(lambda b: b.execute_script("return tarvic.shown.length") >= count + 8)
        self.browser.find_element(By.ID, "play").click()
        shown = [s["frame"] for s in self.js("return tarvic.shown")[count:count + 8]]
        # one frame after the other, from the last on to the first
        self.assertTrue(all(b == (a % FRAMES) + 1 for a, b in zip(shown, shown[1:])), shown)

    def ring_colours(self, d):
        """The canvas colours around where the ring of resolution d crosses the beam's row, on the side with
        more room."""
        g = self.geometry
        side = 1 if g["beam_centre_x_px"] < WIDTH / 2 else -1
        v = self.js("return {scale: tarvic.scale, x: tarvic.offsetX, y: tarvic.offsetY, width: arguments[0].width}",
                    self.canvas)
        radius = g["detector_distance_mm"] * math.tan(2 * math.asin(g["wavelength_A"] / (2 * d)))
        x = v["x"] + g["beam_centre_x_px"] * v["scale"] + side * radius / g["pixel_size_x_mm"] * v["scale"]
        y = v["y"] + g["beam_centre_y_px"] * v["scale"]
        if not 1 <= x < v["width"] - 1:
            return None
        around = self.js("return Array.from(arguments[0].getContext('2d')"
                         ".getImageData(arguments[1] - 1, arguments[2] - 1, 3, 3).data)", self.canvas, int(x), int(y))
        return [tuple(around[i:i + 3]) for i in range(0, len(around), 4)]

    def test_6_rings_at_their_resolutions(self):
        self.browser.find_element(By.ID, "rings").click()
        rings = self.js("return tarvic.rings")
        self.assertGreaterEqual(len(rings), 3)
        orange = lambda colours: any(r > g > b + 30 for r, g, b in colours)
        checked = [d for d in rings if self.ring_colours(d) is not None]
        for d in checked:
            with self.subTest(d=d):
                self.assertTrue(orange(self.ring_colours(d)), d)
        self.assertGreaterEqual(len(checked), 2)
        if ARGS.screenshots:
            self.browser.save_screenshot(os.path.join(ARGS.screenshots, "view-rings.png"))
        # rings at the resolutions asked for, and the page says why a list is wrong
        ring_list = self.browser.find_element(By.ID, "ring-list")
        self.set_value("ring-list", "%s %s" % (checked[1], checked[0]))
        self.assertEqual(self.js("return tarvic.rings"), [checked[1], checked[0]])
        self.assertTrue(orange(self.ring_colours(checked[1])))
        self.set_value("ring-list", "4.5 x")
        self.assertIn("rings: 'x' is not a resolution", self.browser.find_element(By.ID, "status").text)
        self.assertIn("wrong", ring_list.get_attribute("class"))
        self.set_value("ring-list", "")
        self.assertFalse(self.browser.find_element(By.ID, "status").get_attribute("class"))
    def test_7_beam_centre(self):
        self.browser.find_element(By.ID, "beam").click()
        g = self.geometry
        x = self.js("return tarvic.offsetX") + g["beam_centre_x_px"] * self.js("return tarvic.scale")
        y = self.js("return tarvic.offsetY") + g["beam_centre_y_px"] * self.js("return tarvic.scale")
        around = self.js("return Array.from(arguments[0].getContext('2d').getImageData(arguments[1] + 5, arguments[2],"
                         " 1, 1).data.slice(0, 3))", self.canvas, int(x), int(round(y)))
        self.assertTrue(around[0] > 150 and around[1] < 60 and around[2] > 150, around)  # magenta
        self.browser.find_element(By.ID, "beam").click()

    def test_8_controls_fit_1280_pixels(self):
        self.browser.set_window_size(1280, 800)
        try:
            WebDriverWait(self.browser, 5).until(lambda b: b.execute_script("return window.innerWidth") <= 1280)
            overflow = self.js("const w = window.innerWidth; return Array.from(document.querySelectorAll("
                               "'#controls input, #controls button, #controls select, #controls label, #legend'))"
                               ".filter(e => e.getBoundingClientRect().right > w).map(e => e.id || e.textContent)")
            self.assertEqual(overflow, [])
            rows = self.js("return Array.from(document.querySelectorAll('#controls .row'))"
                           ".map(r => r.scrollWidth <= r.clientWidth)")
            self.assertEqual(rows, [True, True])
        finally:
            self.browser.set_window_size(1200, 900)

    def test_9_no_other_port_gets_the_token(self):
        """A server of another user on another loopback port that the page is made to load an image from
        receives no token: none is in a cookie, which the browser would send to every port of 127.0.0.1."""
        received = []

        class Recorder(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                received.append(str(self.headers) + self.path)
                self.send_response(404)
                self.end_headers()

            def log_message(self, *args):
                pass

        other = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
        thread = threading.Thread(target=other.serve_forever, daemon=True)
        thread.start()
        try:
            self.js("new Image().src = arguments[0]", "http://127.0.0.1:%d/pixel.png" % other.server_port)
            WebDriverWait(self.browser, 20).until(lambda browser: received)
        finally:
            other.shutdown()
        self.assertNotIn(self.view.token, received[0])
        self.assertEqual(self.js("return document.cookie"), "")


class BigFrame(unittest.TestCase):
    """A frame larger than the canvas: fetched in blocks of 2 x 2 pixels summed, as 16 bits."""

    def test_blocks_of_a_large_frame(self):
        master = write_collection("big", "--width", str(BIG_WIDTH), "--height", str(BIG_HEIGHT), "--frames", "2",
                                  "--pixel", "u8", "--beam-centre", "1200.5,900.5")
        view = View(master)
        browser = start_browser()
        try:
            browser.get(view.url)
            WebDriverWait(browser, 30).until(lambda b: b.execute_script("return tarvic.image !== null"))
            image = browser.execute_script("return {bin: tarvic.image.bin, width: tarvic.image.width,"
                                           " bits: tarvic.image.bits, bytes: tarvic.loadedBytes}")
            self.assertEqual(image["bin"], 2)
            self.assertEqual(image["width"], BIG_WIDTH // 2)
            self.assertEqual(image["bits"], 16)
            self.assertLessEqual(image["bytes"], BIG_WIDTH * BIG_HEIGHT // 2)  # a 16-bit body of a quarter
            blocks = view.frame(1, "?bin=2")
            page = Page()
            page.browser, page.canvas = browser, browser.find_element(By.ID, "canvas")
            browser.find_element(By.ID, "rings").click()
            browser.find_element(By.ID, "beam").click()
            scale = page.scale()
            self.assertEqual(scale["block"], 4)
            v = browser.execute_script("return {size: tarvic.scale * 2, x: tarvic.offsetX, y: tarvic.offsetY}")
            kinds = page.sample_pixels(blocks, scale, {-1, "low", "middle", "top"}, width=BIG_WIDTH // 2, block=4)
            for kind, (x, y, _) in kinds.items():
                # a block is smaller than a canvas pixel: the one the canvas pixel's centre falls in shows
                cx, cy = int(v["x"] + (x + 0.5) * v["size"]), int(v["y"] + (y + 0.5) * v["size"])
                bx, by = int((cx + 0.5 - v["x"]) / v["size"]), int((cy + 0.5 - v["y"]) / v["size"])
                value = blocks[by * (BIG_WIDTH // 2) + bx]
                with self.subTest(kind=kind, value=value):
                    colour = browser.execute_script("return Array.from(arguments[0].getContext('2d')"
                                                    ".getImageData(arguments[1], arguments[2], 1, 1).data.slice(0, 3))",
                                                    page.canvas, cx, cy)
                    self.assertEqual(tuple(colour), expected_colour(value, scale))
            readout = page.point_at(600, 400)
            x, y = (int(word.split()[1]) for word in readout.split(", ")[:2])
            self.assertTrue(readout.startswith("x %d, y %d, block of 2 \u00d7 2 summed %d," %
                                               (x, y, blocks[(y // 2) * (BIG_WIDTH // 2) + x // 2])), readout)
            # the rings of ice, dashed in their own colour, all on this frame
            browser.find_element(By.ID, "ice").click()
            g = json.loads(view.api("/api/header"))["geometry"]
            ice = browser.execute_script("return tarvic.iceRings")
            self.assertEqual(len(ice), 10)
            for d in ice[::3]:
                radius = g["detector_distance_mm"] * math.tan(2 * math.asin(g["wavelength_A"] / (2 * d)))
                hits = 0
                for step in range(16):
                    angle = 2 * math.pi * step / 16
                    x = v["x"] + (g["beam_centre_x_px"] + radius / g["pixel_size_x_mm"] * math.cos(angle)) * v["size"] / 2
                    y = v["y"] + (g["beam_centre_y_px"] + radius / g["pixel_size_y_mm"] * math.sin(angle)) * v["size"] / 2
                    around = browser.execute_script("return Array.from(arguments[0].getContext('2d')"
                                                    ".getImageData(arguments[1] - 1, arguments[2] - 1, 3, 3).data)",
                                                    page.canvas, int(x), int(y))
                    hits += any(around[i + 2] > 200 and around[i + 1] > 180 and around[i] < 80
                                for i in range(0, len(around), 4))
                with self.subTest(d=d):
                    self.assertGreaterEqual(hits, 4)
        finally:
            browser.quit()
            view.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tarvic", required=True)
    parser.add_argument("--fixture-writer", required=True)
    parser.add_argument("--work", required=True, help="folder for the fixture (emptied)")
    parser.add_argument("--screenshots", help="folder to write the screenshots of docs/usage.md into")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
