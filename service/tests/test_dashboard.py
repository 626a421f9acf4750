"""The operators' dashboard in a real browser (Debian's headless chromium driven by
chromedriver): the page shows the database's numbers, its charts are drawn, no script
fails, and nobody without the token gets any data. A screenshot is kept in
$ORVANTA_TEST_ARTEFACTS (default build/test) as dashboard.png."""

import argparse
import base64
import datetime
import os
import sqlite3
import tempfile
import unittest
from contextlib import closing

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from service import app, download_server, httpcommon
from service.tests.support import RunningServer, http_exchange, pack_releases
from service.tests.test_log_server import failure, report
from service.tests.test_rollout import manifest_target

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN = "operators-token-0123456789"
REASONS = ("server-unreachable", "disk-full", "digest-mismatch")


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,2400"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    # Uncaught errors and rejected promises of any script on the page, from its first line on.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
        "window.__errors = []; window.addEventListener('error', e => window.__errors.push(String(e.message)));"
        "window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason)));")})
    driver.execute_cdp_cmd("Network.enable", {})
    return driver


def fill(port, db):
    """A day of installations as installers report them, and older funnel reports."""
    for i in range(40):
        funnel = (1700000000 + i, 13 * i)
        stages = (30, 40, 50, 60)[:(4, 3, 2, 1)[i % 4]]
        for status in stages:
            http_exchange(port, "/" + report(*funnel, status, did=1 + i % 3, tag1=i % 2, tag2=-12))
        http_exchange(port, manifest_target(funnel))
        if i % 4 >= 2:
            http_exchange(port, "/" + failure(StartTime=str(funnel[0]), StartRandom=str(funnel[1]),
                                              Reason=REASONS[i % 3], WinVer=("10.0.19045", "6.1.7601", "")[i % 3]))
    now = datetime.datetime.now(datetime.timezone.utc)
    with closing(sqlite3.connect(db)) as writer, writer:
        for day in (1, 2, 4):
            received = (now - datetime.timedelta(days=day)).isoformat(timespec="milliseconds")
            writer.executemany("INSERT INTO reports (received, start_time, start_random, status, did, tag1, tag2,"
                               " client) VALUES (?, ?, ?, ?, 1, 1, 1, 'test')",
                               [(received, 1600000000 + day, k, status) for k in range(day * 3)
                                for status in (30, 40)[: 1 + k % 2]])


def expected(db):
    """The figures as the database holds them, counted here without the dashboard's SQL."""
    with closing(sqlite3.connect(db)) as reader:
        q = lambda sql: reader.execute(sql).fetchall()  # noqa: E731
        funnels = {s: n for s, n in q("SELECT status, COUNT(DISTINCT start_time || ':' || start_random)"
                                      " FROM reports GROUP BY status")}
        did = {}
        for value, status, n in q("SELECT did, status, COUNT(DISTINCT start_time || ':' || start_random)"
                                  " FROM reports GROUP BY did, status"):
            did.setdefault(str(value), {})[status] = n
        newest = {}
        for start, rnd, release in q("SELECT start_time, start_random, release_date FROM manifest_requests"):
            newest[(start, rnd)] = max(release, newest.get((start, rnd), ""))
        failed = {(start, rnd) for start, rnd in q("SELECT start_time, start_random FROM failures")}
        releases = {}
        for funnel, release in newest.items():
            served, bad = releases.get(release, (0, 0))
            releases[release] = (served + 1, bad + (funnel in failed))
        return {"funnel": {"%d" % s: n for s, n in funnels.items()},
                "did": {v: [counts.get(s, 0) for s in (30, 40, 50, 60)] for v, counts in did.items()},
                "reason": dict(q("SELECT reason, COUNT(*) FROM failures GROUP BY reason")),
                "winver": {v or "unknown": n for v, n in q("SELECT win_ver, COUNT(*) FROM failures GROUP BY win_ver")},
                "releases": releases}


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        release = pack_releases(os.path.join(tmp, "rel"), Ed25519PrivateKey.generate(), stage=10)
        token_file, cls.db = os.path.join(tmp, "token"), os.path.join(tmp, "reports.sqlite")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        parser = argparse.ArgumentParser()
        download_server.add_app_arguments(parser)
        cls.app = download_server.build_app(parser.parse_args(
            ["--release", release, "--log-db", cls.db, "--dashboard-token-file", token_file]))
        cls.server = RunningServer(httpcommon.Server(("127.0.0.1", 0), cls.app, None))
        fill(cls.server.port, cls.db)
        cls.url = "http://127.0.0.1:%d/dashboard" % cls.server.port
        try:
            cls.browser = start_browser()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "browser", None):
            cls.browser.quit()
        cls.server.stop()
        cls.app.store.close()
        cls.tmp.cleanup()

    def open(self, token):
        self.browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Bearer " + token}})
        self.browser.get(self.url)

    def table(self, table_id):
        from selenium.webdriver.common.by import By
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#%s tbody tr" % table_id)
        return [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")] for row in rows]

    def test_the_page_shows_the_database_and_draws_its_charts(self):
        self.open(TOKEN)
        want = expected(self.db)
        self.assertEqual(want["funnel"], {row[0].split()[0]: int(row[1]) for row in self.table("funnel")})
        self.assertEqual(want["did"], {row[0]: [int(n) for n in row[1:5]] for row in self.table("campaign-did")})
        self.assertEqual(want["reason"], {row[0]: int(row[1]) for row in self.table("failures-reason")})
        self.assertEqual(want["winver"], {row[0]: int(row[1]) for row in self.table("failures-winver")})
        self.assertEqual(want["releases"], {row[0]: (int(row[1]), int(row[2])) for row in self.table("releases")})
        self.assertEqual([["Halvenor", "20240301120000", "20240302120000", "10 %", "active"]],
                         [row[:5] for row in self.table("rollouts")])
        self.assertEqual("drawn", self.browser.find_element("tag name", "body").get_attribute("data-charts"))
        drawn = self.browser.execute_script(
            "return Array.from(document.querySelectorAll('canvas')).map(c => [c.id, c.getContext('2d')"
            ".getImageData(0, 0, c.width, c.height).data.some(v => v !== 0)]);")
        self.assertEqual(4, len(drawn))
        self.assertTrue(all(ink for _, ink in drawn), drawn)
        self.assertEqual([], self.browser.execute_script("return window.__errors;"))
        self.assertEqual([], [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"])
        artefacts = os.environ.get("ORVANTA_TEST_ARTEFACTS") or os.path.join(ROOT, "build", "test")
        os.makedirs(artefacts, exist_ok=True)
        self.assertTrue(self.browser.save_screenshot(os.path.join(artefacts, "dashboard.png")))

    def test_without_the_token_nothing_but_401(self):
        basic = lambda text: "Authorization: Basic " + base64.b64encode(text.encode()).decode()  # noqa: E731
        for headers in ([], ["Authorization: Bearer wrong-token-0123456789"], [basic("operator:wrong")],
                        [basic(TOKEN + ":")], ["Authorization: Bearer " + TOKEN[:-1]], ["Authorization: " + TOKEN]):
            for path in ("/dashboard", "/dashboard/data.json"):
                with self.subTest(headers=headers, path=path):
                    status, fields, body = http_exchange(self.server.port, path, headers)
                    self.assertEqual((401, b"operators only\n"), (status, body))
                    self.assertIn("Basic", fields["www-authenticate"])
        self.assertEqual(200, http_exchange(self.server.port, "/dashboard", [basic("anyone:" + TOKEN)])[0])
        self.open("wrong-token-0123456789")
        self.assertNotIn("dashboard-data", self.browser.page_source)
        self.assertEqual([], self.table("funnel"))
        # Without a token set at deploy time nobody gets in.
        unguarded = RunningServer(httpcommon.Server(("127.0.0.1", 0), app.OrvantaApp(
            self.app.releases, store=self.app.store), None))
        self.addCleanup(unguarded.stop)
        self.assertEqual(401, http_exchange(unguarded.port, "/dashboard", ["Authorization: Bearer " + TOKEN])[0])


if __name__ == "__main__":
    unittest.main()
