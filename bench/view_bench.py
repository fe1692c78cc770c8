#!/usr/bin/python3
"""tarvic view in headless Chromium in a 1400 x 900 window, on a collection of
4-Mpixel frames that look like diffraction (bitshuffle-LZ4, 16-bit), over the
loopback and through a forward limited to a bandwidth (bench/throttle_proxy.py,
20 MB/s by default, as an ssh tunnel of a few tens of MB/s): the time from
opening the page to the first frame on screen (a new server each time), and
the frames per second while playing zoomed out (the page's rate set to its
highest, 100), with the bytes received per frame. Prints one line per figure.

  bench/view_bench.py --tarvic build/tools/tarvic [--work DIR] [--frames N] [--rate MB/s]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402  (its browser and server helpers)
import throttle_proxy  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

WIDTH, HEIGHT = 2068, 2162  # 4.47 Mpixel


def shown(browser):
    return browser.execute_script("return tarvic.shown")


def through(url, port):
    """The page's address through the forward listening on `port`."""
    rest = url.split("://", 1)[1]
    return "http://127.0.0.1:%d%s" % (port, rest[rest.index("/"):])


def measure(browser, master, link, args):
    """The first frames on screen and the playing rate, over the loopback
    (link None) or through a forward of `link` bytes per second."""
    firsts = []
    for _ in range(args.openings):
        view = browser_test.View(master)
        port = view.base.rsplit(":", 1)[1]
        url = view.url if link is None else through(view.url, throttle_proxy.start(int(port), link))
        browser.get(url)
        WebDriverWait(browser, 60).until(lambda b: len(shown(b)) >= 1)
        firsts.append(shown(browser)[0]["time"])
        browser.get("about:blank")
        view.stop()
    name = "loopback" if link is None else "through %.0f MB/s" % (link / 1e6)
    print("%s: first frame on screen after opening the page: %s ms (median %.0f ms)" %
          (name, ", ".join("%.0f" % t for t in firsts), statistics.median(firsts)))

    view = browser_test.View(master)
    port = view.base.rsplit(":", 1)[1]
    browser.get(view.url if link is None else through(view.url, throttle_proxy.start(int(port), link)))
    WebDriverWait(browser, 60).until(lambda b: len(shown(b)) >= 1)
    browser.execute_script("const e = document.getElementById('fps'); e.value = '100';"
                           "e.dispatchEvent(new Event('change'))")
    before = len(shown(browser))
    bytes_before = browser.execute_script("return tarvic.loadedBytes")
    browser.execute_script("performance.clearResourceTimings(); performance.setResourceTimingBufferSize(100000)")
    browser.find_element(By.ID, "play").click()
    time.sleep(args.play_seconds)
    browser.find_element(By.ID, "play").click()
    played = shown(browser)[before:]
    image = browser.execute_script(
        "return {bin: tarvic.image.bin, bits: tarvic.image.bits, bytes: tarvic.loadedBytes, frames:"
        " performance.getEntriesByType('resource').filter(e => e.name.includes('/api/frame/')).length, wire:"
        " performance.getEntriesByType('resource').filter(e => e.name.includes('/api/frame/'))"
        ".reduce((sum, e) => sum + e.encodedBodySize, 0)}")
    seconds = (played[-1]["time"] - played[0]["time"]) / 1000
    rate = (len(played) - 1) / seconds
    print("%s: playing zoomed out (blocks of %d x %d, %d-bit): %d frames in %.1f s, %.1f frames/s;"
          " a frame %.2f MB decoded, %.2f MB on the wire" %
          (name, image["bin"], image["bin"], image["bits"], len(played), seconds, rate,
           (image["bytes"] - bytes_before) / max(1, image["frames"]) / 1e6, image["wire"] / max(1, image["frames"]) / 1e6))
    view.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarvic", required=True)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--fixture-writer", default=os.path.join(here, "..", "scripts", "make_fixture.py"))
    parser.add_argument("--work", default="/tmp/tarvic-view-bench")
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--openings", type=int, default=5)
    parser.add_argument("--play-seconds", type=float, default=10)
    parser.add_argument("--rate", type=float, default=20, help="the forward's MB/s (default 20)")
    args = parser.parse_args()
    browser_test.ARGS = args

    collection = os.path.join(args.work, "diffraction-%dx%dx%d" % (WIDTH, HEIGHT, args.frames))
    master = os.path.join(collection, "master.h5")
    if not os.path.exists(master):
        subprocess.run([sys.executable, args.fixture_writer, "--out", collection, "--width", str(WIDTH), "--height",
                        str(HEIGHT), "--frames", str(args.frames), "--frames-per-file", "10", "--filter",
                        "bitshuffle", "--geometry", "--pattern", "diffraction", "--beam-centre", "1030.5,1090.5"],
                       check=True, stdout=subprocess.DEVNULL)

    browser = browser_test.start_browser(1400, 900)
    try:
        measure(browser, master, None, args)
        measure(browser, master, args.rate * 1e6, args)
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
