#!/usr/bin/python3
"""tarvic view's page in headless Chromium, driven by Selenium: on a fixture
collection, the canvas shows the frame the API serves (the colours at the
mask's -1 and -2 pixels, at counts above the contrast's maximum, at zero and
in between), the readout under the cursor gives the API's values, and zoom,
contrast, a frame change, a sum and playing take effect. With --screenshots
DIR it also writes the pictures docs/usage.md shows."""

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
WIDTH, HEIGHT, FRAMES = 96, 64, 6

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


def grey(value, maximum, log=False):
    if value <= 0:
        return (255, 255, 255)
    if value >= maximum:
        return (0, 0, 0)
    level = int(math.log1p(value) * 256 / math.log1p(maximum)) if log else int(value * 256 / maximum)
    return (255 - level,) * 3


def expected_colour(value, maximum, log=False):
    return MINUS_1 if value == -1 else MINUS_2 if value == -2 else grey(value, maximum, log)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        collection = os.path.join(ARGS.work, "collection")
        subprocess.run([sys.executable, ARGS.fixture_writer, "--out", collection, "--width", str(WIDTH), "--height",
                        str(HEIGHT), "--frames", str(FRAMES), "--frames-per-file", "2", "--filter", "bitshuffle",
                        "--geometry"],
                       check=True, stdout=subprocess.DEVNULL)
        cls.view = View(os.path.join(collection, "master.h5"))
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

    def sample_pixels(self, pixels, maximum, required):
        """Pixels of each kind wholly on screen: -1, -2, zero, at or above the maximum, in between."""
        v = self.js("return {scale: tarvic.scale, x: tarvic.offsetX, y: tarvic.offsetY,"
                    " width: arguments[0].width, height: arguments[0].height}", self.canvas)
        kinds = {}
        for i, value in enumerate(pixels):
            x, y = v["x"] + (i % WIDTH + 0.5) * v["scale"], v["y"] + (i // WIDTH + 0.5) * v["scale"]
            if not (0 <= x < v["width"] and 0 <= y < v["height"]):
                continue
            kind = (value if value in (-1, -2) else "zero" if value == 0 else "top" if value >= maximum
                    else "middle" if maximum * 0.2 < value < maximum * 0.8 else None)
            if kind is not None and kind not in kinds:
                kinds[kind] = (i % WIDTH, i // WIDTH, value)
        self.assertLessEqual(required, set(kinds))
        return kinds

    def check_colours(self, pixels, maximum, log=False, required=frozenset({-1, -2, "zero", "top", "middle"})):
        for kind, (x, y, value) in self.sample_pixels(pixels, maximum, required).items():
            with self.subTest(kind=kind, x=x, y=y, value=value):
                self.assertEqual(self.colour_at(x, y), expected_colour(value, maximum, log))

    def readout(self, x, y, value):
        """The readout for pixel (x, y): its value and the resolution at its centre."""
        g = self.geometry
        radius = math.hypot((x + 0.5 - g["beam_centre_x_px"]) * g["pixel_size_x_mm"],
                            (y + 0.5 - g["beam_centre_y_px"]) * g["pixel_size_y_mm"])
        d = g["wavelength_A"] / (2 * math.sin(math.atan(radius / g["detector_distance_mm"]) / 2))
        return "x %d, y %d, value %d, resolution %.2f \u00c5" % (x, y, value, d)

    def test_1_frame_colours_and_readout(self):
        pixels = self.view.frame(1)
        self.__class__.geometry = json.loads(self.view.api("/api/header"))["geometry"]
        stats = self.js("return tarvic.image.stats")
        self.assertEqual(self.js("return tarvic.contrast"), stats["percentile_99_9"])
        self.browser.find_element(By.ID, "rings").click()  # off: rings cross pixels
        self.check_colours(pixels, stats["percentile_99_9"])
        for x, y in [(0, 0), (WIDTH - 1, HEIGHT - 1), (17, 23), (50, 5)]:
            with self.subTest(x=x, y=y):
                self.assertEqual(self.point_at(x, y), self.readout(x, y, pixels[y * WIDTH + x]))

    def test_2_zoom_keeps_the_pixel_under_the_cursor(self):
        pixels = self.view.frame(1)
        before = self.js("return tarvic.scale")
        readout = self.point_at(40, 30)
        position = self.js("return tarvic.canvasPosition(40, 30)")
        size = self.canvas.size
        origin = ScrollOrigin.from_element(self.canvas, int(position["x"] - size["width"] / 2),
                                           int(position["y"] - size["height"] / 2))
        ActionChains(self.browser).scroll_from_origin(origin, 0, -400).perform()
        WebDriverWait(self.browser, 5).until(lambda b: b.execute_script("return tarvic.scale") > before * 1.5)
        self.assertEqual(self.point_at(40, 30), readout)
        self.check_colours(pixels, self.js("return tarvic.contrast"), required={-1, -2, "middle"})
        if ARGS.screenshots:
            self.browser.save_screenshot(os.path.join(ARGS.screenshots, "view-zoom.png"))
        self.browser.find_element(By.ID, "fit").click()
        self.assertAlmostEqual(self.js("return tarvic.scale"), before)

    def test_3_contrast(self):
        pixels = self.view.frame(1)
        self.set_value("maximum-number", 20000)
        self.assertEqual(self.js("return tarvic.contrast"), 20000)
        self.check_colours(pixels, 20000)
        self.browser.find_element(By.ID, "log").click()
        self.check_colours(pixels, 20000, log=True)
        self.browser.find_element(By.ID, "log").click()
        self.browser.find_element(By.ID, "auto").click()
        self.assertEqual(self.js("return tarvic.contrast"), self.js("return tarvic.image.stats.percentile_99_9"))

    def test_4_frame_change_and_sum(self):
        self.browser.find_element(By.ID, "next").click()
        self.wait_shown(2)
        pixels = self.view.frame(2)
        self.assertNotEqual(pixels, self.view.frame(1))
        self.check_colours(pixels, self.js("return tarvic.contrast"))
        self.assertEqual(self.point_at(33, 44), self.readout(33, 44, pixels[44 * WIDTH + 33]))

        self.set_value("sum", 3)
        self.wait_shown(2, 3)
        summed = self.view.frame(2, "?sum=3")
        self.check_colours(summed, self.js("return tarvic.contrast"), required={-1, -2, "top", "middle"})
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

    def test_6_rings_at_their_resolutions(self):
        self.browser.find_element(By.ID, "rings").click()
        rings = self.js("return tarvic.rings")
        self.assertGreaterEqual(len(rings), 3)
        g = self.geometry
        v = self.js("return {scale: tarvic.scale, x: tarvic.offsetX, y: tarvic.offsetY,"
                    " width: arguments[0].width}", self.canvas)
        checked = 0
        for d in rings:
            with self.subTest(d=d):
                radius = g["detector_distance_mm"] * math.tan(2 * math.asin(g["wavelength_A"] / (2 * d)))
                # where the ring crosses the row of the beam, on the side with more room
                x = v["x"] + g["beam_centre_x_px"] * v["scale"]
                x += radius / g["pixel_size_x_mm"] * v["scale"] * (1 if g["beam_centre_x_px"] < WIDTH / 2 else -1)
                y = v["y"] + g["beam_centre_y_px"] * v["scale"]
                if not 1 <= x < v["width"] - 1:
                    continue
                checked += 1
                around = self.js("return Array.from(arguments[0].getContext('2d')"
                                 ".getImageData(arguments[1] - 1, arguments[2] - 1, 3, 3).data)",
                                 self.canvas, int(x), int(y))
                colours = [around[i:i + 3] for i in range(0, len(around), 4)]
                # the ring's orange, over whatever lies below
                self.assertTrue(any(r > g_ > b + 30 for r, g_, b in colours), colours)
        self.assertGreaterEqual(checked, 2)
        if ARGS.screenshots:
            self.browser.save_screenshot(os.path.join(ARGS.screenshots, "view-rings.png"))

    def test_7_no_other_port_gets_the_token(self):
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
