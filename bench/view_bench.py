#!/usr/bin/python3
"""tarvic view in headless Chromium over loopback, on a collection of
4-Mpixel frames (bitshuffle-LZ4, 16-bit): the time from opening the page to
the first frame on screen (a new server each time), and the frames per
second while playing (the page's rate set to its highest, 100). Prints one
line per figure.

  bench/view_bench.py --tarvic build/tools/tarvic [--work DIR] [--frames N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
import browser_test  # noqa: E402  (its browser and server helpers)

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

WIDTH, HEIGHT = 2068, 2162  # 4.47 Mpixel


def shown(browser):
    return browser.execute_script("return tarvic.shown")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarvic", required=True)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--fixture-writer", default=os.path.join(here, "..", "scripts", "make_fixture.py"))
    parser.add_argument("--work", default="/tmp/tarvic-view-bench")
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--openings", type=int, default=5)
    parser.add_argument("--play-seconds", type=float, default=10)
    args = parser.parse_args()
    browser_test.ARGS = args

    collection = os.path.join(args.work, "collection-%dx%dx%d" % (WIDTH, HEIGHT, args.frames))
    master = os.path.join(collection, "master.h5")
    if not os.path.exists(master):
        subprocess.run([sys.executable, args.fixture_writer, "--out", collection, "--width", str(WIDTH), "--height",
                        str(HEIGHT), "--frames", str(args.frames), "--frames-per-file", "10", "--filter",
                        "bitshuffle", "--geometry"], check=True, stdout=subprocess.DEVNULL)

    browser = browser_test.start_browser(1600, 1200)
    try:
        firsts = []
        for _ in range(args.openings):
            view = browser_test.View(master)
            browser.get(view.url)
            WebDriverWait(browser, 30).until(lambda b: len(shown(b)) >= 1)
            firsts.append(shown(browser)[0]["time"])
            browser.get("about:blank")
            view.stop()
        print("first frame on screen after opening the page: %s ms (median %.0f ms)" %
              (", ".join("%.0f" % t for t in firsts), statistics.median(firsts)))

        view = browser_test.View(master)
        browser.get(view.url)
        WebDriverWait(browser, 30).until(lambda b: len(shown(b)) >= 1)
        browser.execute_script("const e = document.getElementById('fps'); e.value = '100';"
                               "e.dispatchEvent(new Event('change'))")
        before = len(shown(browser))
        browser.find_element(By.ID, "play").click()
        time.sleep(args.play_seconds)
        browser.find_element(By.ID, "play").click()
        played = shown(browser)[before:]
        rate = (len(played) - 1) / ((played[-1]["time"] - played[0]["time"]) / 1000)
        print("playing: %d frames in %.1f s, %.1f frames/s" %
              (len(played), (played[-1]["time"] - played[0]["time"]) / 1000, rate))
        view.stop()
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
