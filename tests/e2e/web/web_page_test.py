#!/usr/bin/python3
"""The quarantine page in a real browser (Debian's chromium, headless, driven
by chromedriver through Selenium), against real bus-host, store and
quarantine-web processes on a temporary folder.

    web_page_test.py --bin BUILD/bin --out FOLDER CASE

Each CASE is one CTest test. Exit 0: passed, 1: failed, 77: skipped because
chromium cannot start here (the reason is printed)."""

import argparse
import base64
import ctypes
import ctypes.util
import http.client
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

SKIPPED = 77
PUMP_PERIOD = 2.0  # the plug-in's change pump runs every 2 s
PASSWORD = "open sesame"


class Skip(Exception):
    pass


def wait_for(condition, what, timeout=20.0):
    """Polls the condition until it gives a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the page may be between two renders
            last_error = error
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}" +
                         (f" (last error: {last_error})" if last_error else ""))


def password_hash(password):
    library = ctypes.util.find_library("sodium")
    if not library:
        raise AssertionError("libsodium is not installed")
    sodium = ctypes.CDLL(library)
    if sodium.sodium_init() < 0:
        raise AssertionError("libsodium does not start")
    out = ctypes.create_string_buffer(128)
    data = password.encode()
    result = sodium.crypto_pwhash_argon2id_str(out, data, ctypes.c_ulonglong(len(data)), ctypes.c_ulonglong(1),
                                               ctypes.c_size_t(8192))
    if result != 0:
        raise AssertionError("cannot hash the password")
    return out.value.decode()


class Stack:
    """bus-host, its store and quarantine-web on a temporary folder."""

    def __init__(self, bin_dir, protected_areas=None):
        self.bin = bin_dir
        self.root = tempfile.mkdtemp(prefix="qweb.")
        self.quarantine = os.path.join(self.root, "quarantine")
        self.samples = os.path.join(self.root, "samples")
        self.socket = os.path.join(self.root, "run", "bus.sock")
        os.makedirs(self.quarantine, mode=0o700)
        os.makedirs(os.path.dirname(self.socket), mode=0o700)
        os.makedirs(self.samples)
        # The engine has only the product's test signatures here.
        settings = {"dataDirectory": self.root, "quarantineDirectory": self.quarantine, "socketPath": self.socket,
                    "scan": {"testSignatureOnly": True}}
        if protected_areas is not None:
            settings["password"] = {"hash": password_hash(PASSWORD), "protectedAreas": protected_areas}
        self.settings = os.path.join(self.root, "corvisk.json")
        with open(self.settings, "w") as out:
            json.dump(settings, out)
        os.chmod(self.settings, 0o600)
        self.host = None
        self.web = None
        self.url = None
        self.port = None

    def ctl(self, *arguments):
        done = subprocess.run([os.path.join(self.bin, "quarantinectl"), "--settings", self.settings, *arguments],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"quarantinectl {' '.join(arguments)} failed: {done.stderr}")
        return done.stdout

    def add(self, name, content, threat):
        path = os.path.join(self.samples, name)
        with open(path, "w") as out:
            out.write(content)
        return self.ctl("add", path, "--threat", threat).strip()

    def listed(self):
        listed = json.loads(self.ctl("list", "--json", "--end", "500"))
        return listed if isinstance(listed, list) else []

    def start_host(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.host_log = open(os.path.join(self.root, "host.log"), "ab")
        self.host = subprocess.Popen([os.path.join(self.bin, "bus-host"), "--settings", self.settings],
                                     stdout=self.host_log, stderr=subprocess.STDOUT, cwd=self.root)
        wait_for(lambda: self.host_answers(), "bus-host to serve its socket")

    def host_answers(self):
        if self.host.poll() is not None:
            raise AssertionError(f"bus-host ended with {self.host.returncode}: " + self.log("host.log"))
        try:
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(self.socket)
            return True
        except OSError:
            return False

    def stop_host(self):
        self.host.terminate()
        self.host.wait(timeout=30)
        self.host = None

    def start_web(self):
        self.web = subprocess.Popen([os.path.join(self.bin, "quarantine-web"), "--settings", self.settings,
                                     "--listen", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.read_web_line("open ")
        self.url = line.split("open ", 1)[1].strip()
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.token = self.url.split("#token=", 1)[1]
        url_file = os.path.join(os.path.dirname(self.socket), "quarantine-web.url")
        mode = os.stat(url_file).st_mode & 0o777
        assert mode == 0o600, f"the URL file is mode {oct(mode)}"
        with open(url_file) as given:
            assert given.read().strip() == self.url

    def read_web_line(self, marker, timeout=20.0):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.web.stdout], [], [], 0.2)
            if ready:
                line = self.web.stdout.readline().decode(errors="replace")
                if not line:
                    break
                seen.append(line)
                if marker in line:
                    return line
        raise AssertionError(f"quarantine-web printed no line with '{marker}': {''.join(seen)}")

    def log(self, name):
        try:
            with open(os.path.join(self.root, name), errors="replace") as text:
                return text.read()[-4000:]
        except OSError:
            return ""

    def close(self):
        for process in (self.web, self.host):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.web is not None:
            assert self.web.returncode == 0, f"quarantine-web ended with {self.web.returncode}"
        shutil.rmtree(self.root, ignore_errors=True)


def open_seeded_page(stack, browser):
    """Seeds three items, starts the host and the gateway, opens the page."""
    ids = seed(stack)
    stack.start_host()
    stack.start_web()
    browser.open(stack.url)
    wait_for(lambda: sorted(browser.ids()) == sorted(ids.values()), "the seeded items on the page")
    return ids


def seed(stack):
    # The standard antivirus test file, put together here so that no file of
    # the repository carries it whole.
    eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-" + "FILE!$H+H*"
    return {
        "eicar.com": stack.add("eicar.com", eicar, "EICAR-Test-File"),
        "meeting-notes.txt": stack.add("meeting-notes.txt", "Minutes of the planning meeting.\n", "Manual quarantine"),
        "update-helper.sh": stack.add("update-helper.sh", "#!/bin/sh\necho updating\n", "Suspicious.Script"),
    }


class Browser:
    def __init__(self, out_dir):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as error:
            raise AssertionError(f"python3-selenium is missing ({error}); scripts/setup installs it")
        chromium = shutil.which("chromium")
        driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        if not chromium or not os.path.exists(driver):
            raise AssertionError("chromium or chromium-driver is missing; scripts/setup installs them")
        self.profile = tempfile.mkdtemp(prefix="qweb-chromium.")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for argument in ["--headless=new", "--disable-gpu", "--window-size=1280,800", "--no-first-run",
                         f"--user-data-dir={self.profile}", "--disable-dev-shm-usage"]:
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Downloads land in a folder of the test's, without a question.
        self.downloads = tempfile.mkdtemp(prefix="qweb-downloads.")
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads, "download.prompt_for_download": False,
            "profile.default_content_setting_values.automatic_downloads": 1})
        try:
            self.driver = webdriver.Chrome(service=Service(driver), options=options)
        except Exception as error:
            shutil.rmtree(self.profile, ignore_errors=True)
            shutil.rmtree(self.downloads, ignore_errors=True)
            raise Skip(f"chromium cannot start here: {str(error).splitlines()[0] if str(error) else error!r}")
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.size(1280, 800)
        self.out_dir = out_dir

    def size(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def open(self, url):
        self.driver.get(url)
        wait_for(lambda: self.driver.current_url.endswith("/") and "token" not in self.driver.current_url,
                 "the token to leave the address bar")
        wait_for(lambda: self.status() == "ok", "the page to say it is connected")

    def status(self):
        return self.driver.find_element("id", "status").get_attribute("data-state")

    # The list is rendered anew on every change, so each look at it is one
    # script in the page, never a walk over elements that may be replaced.
    def ids(self):
        return self.driver.execute_script("return [...document.querySelectorAll('#rows tr')].map(r => r.dataset.id);")

    def names(self):
        return sorted(self.driver.execute_script(
            "return [...document.querySelectorAll('#rows td.c-name')].map(c => c.textContent);"))

    def cell(self, item_id, column):
        return self.driver.execute_script(
            "const row = [...document.querySelectorAll('#rows tr')].find(r => r.dataset.id === arguments[0]);"
            "return row ? row.querySelector('td.' + arguments[1]).textContent : null;", item_id, column)

    def is_selected(self, item_id):
        return self.driver.execute_script(
            "const row = [...document.querySelectorAll('#rows tr')].find(r => r.dataset.id === arguments[0]);"
            "return !!row && row.querySelector('input').checked;", item_id)

    def click_in_row(self, item_id, selector):
        """Clicks like a user; tries again when the row was rendered anew in between."""
        from selenium.common.exceptions import StaleElementReferenceException

        def attempt():
            element = self.driver.execute_script(
                "const row = [...document.querySelectorAll('#rows tr')].find(r => r.dataset.id === arguments[0]);"
                "return row ? row.querySelector(arguments[1]) : null;", item_id, selector)
            if element is None:
                return False
            try:
                element.click()
                return True
            except StaleElementReferenceException:
                return False
        wait_for(attempt, f"a click on {selector} in the row of {item_id}")

    def select(self, item_id, on=True):
        if self.is_selected(item_id) != on:
            self.click_in_row(item_id, "input[type=checkbox]")
        wait_for(lambda: self.is_selected(item_id) == on, f"the selection of {item_id}")

    def act_confirmed(self, item_id, button):
        """Selects the item, presses the button and confirms in the dialog."""
        self.select(item_id)
        self.click(button)
        wait_for(lambda: self.dialog_open("confirm"), "the confirmation dialog")
        self.click("confirm-ok")

    def click(self, element_id):
        self.driver.find_element("id", element_id).click()

    def dialog_open(self, dialog_id):
        return self.driver.execute_script(f"return document.getElementById('{dialog_id}').open")

    def banners(self):
        return " | ".join(b.text for b in self.driver.find_elements("css selector", "#banners .banner"))

    def screenshot(self, name):
        os.makedirs(self.out_dir, exist_ok=True)
        path = os.path.join(self.out_dir, name)
        self.driver.save_screenshot(path)
        print(f"screenshot: {path}")
        return path

    def console_errors(self):
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def downloaded(self, name):
        """The content of a finished download, or None."""
        path = os.path.join(self.downloads, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as done:
            return done.read()

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)


# ---- cases --------------------------------------------------------------------


def lists_the_seeded_items_with_their_details(stack, browser):
    ids = open_seeded_page(stack, browser)
    assert browser.names() == sorted(ids), browser.names()
    assert browser.driver.find_element("id", "count").text == "3 items"
    browser.click_in_row(ids["eicar.com"], "td.c-name")
    wait_for(lambda: browser.driver.find_element("id", "details").is_displayed(), "the details panel")
    details = browser.driver.find_element("id", "details-list").text
    assert ids["eicar.com"] in details, details
    # The threat and original path come from the host's details command.
    cells = lambda name: [browser.cell(ids[name], c) for c in ("c-threat", "c-path")]
    for name, threat in [("eicar.com", "EICAR-Test-File"), ("update-helper.sh", "Suspicious.Script")]:
        wait_for(lambda: cells(name) == [threat, os.path.join(stack.samples, name)],
                 f"the threat and original path of {name}")
    wait_for(lambda: "68 bytes" in browser.driver.find_element("id", "details-list").text, "the size in the details")
    # Never rescanned: no rescan in its details.
    assert "Rescan" not in browser.driver.find_element("id", "details-list").text
    # The keyboard: the list is one tab stop; arrows move, Space selects,
    # Enter opens the details.
    from selenium.webdriver.common.keys import Keys
    browser.driver.find_element("id", "select-all").click()
    browser.driver.find_element("id", "select-all").click()
    # Tab passes the headings that sort, then lands on the row last used
    # (the one clicked above), then Down.
    headings = []
    for _ in range(4):
        browser.driver.switch_to.active_element.send_keys(Keys.TAB)
        headings.append(browser.driver.execute_script("return document.activeElement.closest('th')?.dataset.sort"))
    assert headings == ["name", "threat", "time", "size"], headings
    browser.driver.switch_to.active_element.send_keys(Keys.TAB)
    order = browser.ids()
    focused = browser.driver.execute_script("return document.activeElement.dataset.id")
    assert focused == ids["eicar.com"], f"Tab gave focus to {focused}"
    position = order.index(focused)
    if position == len(order) - 1:
        browser.driver.switch_to.active_element.send_keys(Keys.HOME)
        position = 0
    second = order[position + 1]
    browser.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
    browser.driver.switch_to.active_element.send_keys(" ")
    wait_for(lambda: browser.is_selected(second), "Space to select the second row")
    browser.driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_for(lambda: second in browser.driver.find_element("id", "details-list").text, "Enter to open its details")
    browser.screenshot("quarantine-page.png")
    browser.size(420, 800)
    wait_for(lambda: browser.driver.find_element("id", "rows").is_displayed(), "the narrow page")
    browser.screenshot("quarantine-page-narrow.png")
    errors = [e for e in browser.console_errors()]
    assert not errors, f"the browser's console shows errors: {errors}"


def shows_an_added_item_without_a_reload(stack, browser):
    ids = open_seeded_page(stack, browser)
    browser.driver.execute_script("window.notReloaded = true;")
    started = time.monotonic()
    new_id = stack.add("report.txt", "Quarterly figures\n", "Manual quarantine")
    wait_for(lambda: new_id in browser.ids(), "the added item on the page", timeout=PUMP_PERIOD + 10)
    print(f"the added item showed after {time.monotonic() - started:.2f} s (pump period {PUMP_PERIOD} s)")
    assert browser.driver.execute_script("return window.notReloaded === true;"), "the page was reloaded"
    wait_for(lambda: "quarantine folder changed" in browser.banners().lower(), "the folder-changed notice")


def deletes_rescans_and_restores_from_the_page(stack, browser):
    ids = open_seeded_page(stack, browser)

    # Rescan: the harmless notes are found clean; the list says so.
    notes = ids["meeting-notes.txt"]
    browser.select(notes)
    browser.click("rescan")
    wait_for(lambda: browser.cell(notes, "c-clean") == "yes", "the rescanned item to show as clean")
    assert [i["clean"] for i in stack.listed() if i["id"] == notes] == [True], stack.listed()
    browser.select(notes, on=False)
    # Its details show what the rescan found.
    browser.click_in_row(notes, "td.c-name")
    details = lambda: browser.driver.find_element("id", "details-list").text
    wait_for(lambda: "Rescan result\nclean" in details(), "the rescan in the details")
    assert re.search(r"Rescanned\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", details()), details()
    assert "Database\nno version" in details(), details()

    # Delete, confirmed in the dialog: the file leaves the folder.
    eicar = ids["eicar.com"]
    browser.act_confirmed(eicar, "delete")
    wait_for(lambda: eicar not in browser.ids(), "the deleted item to leave the list")
    assert not os.path.exists(eicar), "the deleted item's file is still in the folder"

    # Restore: the content goes back to its original path.
    helper = ids["update-helper.sh"]
    browser.act_confirmed(helper, "restore")
    wait_for(lambda: helper not in browser.ids(), "the restored item to leave the list")
    assert not os.path.exists(helper)
    with open(os.path.join(stack.samples, "update-helper.sh")) as restored:
        assert restored.read() == "#!/bin/sh\necho updating\n"
    assert sorted(os.listdir(stack.quarantine)) == [os.path.basename(notes)], os.listdir(stack.quarantine)
    assert "Restored 1 item." in browser.banners(), browser.banners()


def asks_for_the_password_of_a_protected_delete(stack, browser):
    ids = open_seeded_page(stack, browser)
    target = ids["update-helper.sh"]
    browser.act_confirmed(target, "delete")
    wait_for(lambda: browser.dialog_open("password"), "the password dialog")

    field = browser.driver.find_element("id", "password-input")
    field.send_keys("not the password")
    browser.click("password-ok")
    wait_for(lambda: "not correct" in browser.driver.find_element("id", "password-error").text
             and browser.dialog_open("password"), "the page to say the password is wrong")
    assert os.path.exists(target), "a wrong password deleted the item"
    assert field.get_attribute("value") == "", "the password field kept the password"

    browser.click("password-cancel")
    wait_for(lambda: "The password is not correct" in browser.banners(), "the wrong password in the banner")
    assert os.path.exists(target) and target in browser.ids()

    # The right password, asked for again on the next try, deletes it.
    browser.act_confirmed(target, "delete")
    wait_for(lambda: browser.dialog_open("password"), "the password dialog")
    browser.driver.find_element("id", "password-input").send_keys(PASSWORD)
    browser.click("password-ok")
    wait_for(lambda: target not in browser.ids(), "the item deleted with the right password")
    assert not os.path.exists(target)
    stored = browser.driver.execute_script("return JSON.stringify(localStorage) + JSON.stringify(sessionStorage);")
    assert PASSWORD not in stored, "the page stored the password"


def shows_a_host_that_goes_away_and_reconnects(stack, browser):
    ids = open_seeded_page(stack, browser)
    # A confirmation open when the service goes is cancelled; the stale list
    # offers no action until it is back.
    browser.click("delete-others")
    wait_for(lambda: browser.dialog_open("confirm"), "the confirmation of Delete all")
    stack.stop_host()
    wait_for(lambda: browser.status() == "down", "the page to show that the service is gone")
    assert "not reachable" in browser.banners(), browser.banners()
    wait_for(lambda: not browser.dialog_open("confirm"), "the confirmation to close")
    actions = ["rescan", "restore", "delete", "delete-others", "refresh"]
    offline = lambda: browser.driver.execute_script(
        "return [arguments[0].every(id => document.getElementById(id).disabled),"
        " document.getElementById('tablewrap').inert, !document.getElementById('stale').hidden];", actions)
    assert offline() == [True, True, True], offline()
    stack.start_host()
    wait_for(lambda: browser.status() == "ok", "the page to show the service again")
    wait_for(lambda: sorted(browser.ids()) == sorted(ids.values()), "the list after the reconnection")
    wait_for(lambda: "reachable again" in browser.banners(), "the notice that the service is back")
    errors = browser.driver.find_elements("css selector", "#banners .banner-error")
    assert not errors, f"red banners stay beside the green one: {browser.banners()}"
    assert browser.driver.execute_script(
        "return !document.getElementById('delete-others').disabled && !document.getElementById('tablewrap').inert"
        " && document.getElementById('stale').hidden;"), "the list is still off after the reconnection"
    assert len(os.listdir(stack.quarantine)) == 3


def selects_in_bulk_and_names_what_it_acts_on(stack, browser):
    """Select all, Shift-click ranges, confirmations that name the items,
    Esc, and Enter in the password field (the delete area is protected)."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    ids = seed(stack)
    for n in range(3):
        ids[f"extra-{n}.txt"] = stack.add(f"extra-{n}.txt", f"extra {n}\n", "Manual quarantine")
    stack.start_host()
    stack.start_web()
    browser.open(stack.url)
    wait_for(lambda: len(browser.ids()) == 6, "the six items on the page")
    selected = lambda: [i for i in browser.ids() if browser.is_selected(i)]
    selection_text = lambda: browser.driver.find_element("id", "selection").text

    browser.click("select-all")
    wait_for(lambda: len(selected()) == 6, "Select all to select every row")
    assert selection_text() == "6 items selected", selection_text()
    browser.click("select-all")
    wait_for(lambda: selected() == [], "Select all again to clear the selection")

    # A click, then a Shift-click four rows down: the range between.
    order = browser.ids()
    browser.click_in_row(order[0], "input[type=checkbox]")
    box = browser.driver.execute_script(
        "return [...document.querySelectorAll('#rows tr')][3].querySelector('input');")
    ActionChains(browser.driver).key_down(Keys.SHIFT).click(box).key_up(Keys.SHIFT).perform()
    wait_for(lambda: selected() == order[:4], f"the range of rows 1 to 4 ({selected()})")
    # Shift-click on a row further down extends it.
    row = browser.driver.execute_script("return [...document.querySelectorAll('#rows tr')][4].querySelector('td.c-name');")
    ActionChains(browser.driver).key_down(Keys.SHIFT).click(row).key_up(Keys.SHIFT).perform()
    wait_for(lambda: selected() == order[:5], f"the range of rows 1 to 5 ({selected()})")
    assert browser.driver.find_element("id", "details").get_attribute("hidden") is not None, \
        "a Shift-click opened the details"
    browser.click_in_row(order[4], "input[type=checkbox]")
    wait_for(lambda: selected() == order[:4], "the fifth row unselected")

    # The confirmation names three of the four, then the rest; Esc closes it.
    names = browser.driver.execute_script(
        "return [...document.querySelectorAll('#rows tr')].slice(0, 4).map(r => r.getAttribute('aria-label'));")
    browser.click("delete")
    wait_for(lambda: browser.dialog_open("confirm"), "the confirmation")
    text = browser.driver.find_element("id", "confirm-text").text
    assert text.startswith("Delete " + ", ".join(f"“{n}”" for n in names[:3]) + " and 1 more for good?"), text
    browser.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_for(lambda: not browser.dialog_open("confirm"), "Esc to close the confirmation")
    assert len(os.listdir(stack.quarantine)) == 6

    # Confirmed: the password dialog says what it is for; Enter sends.
    browser.click("delete")
    wait_for(lambda: browser.dialog_open("confirm"), "the confirmation")
    browser.click("confirm-ok")
    wait_for(lambda: browser.dialog_open("password"), "the password dialog")
    title = browser.driver.find_element("id", "password-title").text
    assert "Delete 4 items" in title, title
    field = browser.driver.find_element("id", "password-input")
    field.send_keys("not the password" + Keys.ENTER)
    wait_for(lambda: "not correct" in browser.driver.find_element("id", "password-error").text
             and browser.dialog_open("password"), "Enter to send the wrong password")
    field.send_keys(PASSWORD + Keys.ENTER)
    wait_for(lambda: sorted(browser.ids()) == sorted(order[4:]), "Enter to send the password and delete the four")
    assert "Deleted 4 items." in browser.banners(), browser.banners()
    assert sorted(os.listdir(stack.quarantine)) == sorted(os.path.basename(i) for i in order[4:])

    # Esc closes the details.
    browser.click_in_row(order[4], "td.c-name")
    wait_for(lambda: browser.driver.find_element("id", "details").is_displayed(), "the details")
    browser.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_for(lambda: not browser.driver.find_element("id", "details").is_displayed(), "Esc to close the details")


def names_the_zone_of_its_times_and_remembers_its_settings(stack, browser):
    import datetime
    # A zone of its own for the browser, so local and UTC times differ.
    browser.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Tokyo"})
    ids = open_seeded_page(stack, browser)
    item = ids["eicar.com"]
    look = lambda: browser.driver.execute_script(
        "const row = [...document.querySelectorAll('#rows tr')].find(r => r.dataset.id === arguments[0]);"
        "const time = row.querySelector('time');"
        "return [document.getElementById('time-heading').textContent, time.dateTime, time.textContent,"
        " row.querySelector('td.c-type').textContent, document.getElementById('utc').checked];", item)
    heading, stamp, shown, kind, utc = look()
    moment = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
    in_tokyo = (moment + datetime.timedelta(hours=9)).strftime("%Y-%m-%d %H:%M:%S")
    in_utc = moment.strftime("%Y-%m-%d %H:%M:%S")
    assert [heading, shown, kind, utc] == ["Time (Asia/Tokyo)", in_tokyo, "file", False], look()
    browser.click("utc")
    wait_for(lambda: look()[0] == "Time (UTC)" and look()[2] == in_utc, f"the times in UTC ({look()})")
    browser.click_in_row(item, "td.c-name")
    wait_for(lambda: f"Quarantined\n{in_utc} (UTC)" in browser.driver.find_element("id", "details-list").text,
             "the zone in the details")
    browser.driver.find_element("css selector", "#pagesize option[value='100']").click()
    # A reload keeps both; the tab still holds its token.
    browser.driver.refresh()
    wait_for(lambda: browser.status() == "ok", "the page after the reload")
    wait_for(lambda: item in browser.ids(), "the list after the reload")
    settings = browser.driver.execute_script("return document.getElementById('pagesize').value;")
    assert settings == "100" and look()[0] == "Time (UTC)" and look()[2] == in_utc, [settings, look()]


def keeps_every_field_and_the_details_in_view_at_400_and_1366_px(stack, browser):
    """At 400 px each item is a card of lines with its threat, path and whole
    time; the details open over the list, in view, however far it is scrolled."""
    paths = []
    for n in range(40):
        paths.append(os.path.join(stack.samples, f"report-{n:02}-of-the-quarterly-figures.txt"))
        with open(paths[-1], "w") as out:
            out.write(f"figures {n}\n")
    stack.ctl("add", *paths)
    stack.start_host()
    stack.start_web()
    browser.open(stack.url)
    wait_for(lambda: len(browser.ids()) == 40, "the forty items on the page")
    wait_for(lambda: browser.cell(browser.ids()[-1], "c-threat") == "Manual quarantine", "the threats")
    # Per column of the last row: shown, and its text not cut.
    fields = lambda: browser.driver.execute_script(
        "const row = [...document.querySelectorAll('#rows tr')].pop();"
        "return Object.fromEntries(['c-threat', 'c-time', 'c-path'].map(c => {"
        "  const cell = row.querySelector('td.' + c); const r = cell.getBoundingClientRect();"
        "  return [c, r.width > 0 && r.height > 0 && getComputedStyle(cell).display !== 'none'"
        "    && (c === 'c-path' || cell.scrollWidth <= cell.clientWidth)]; }));")
    in_view = lambda: browser.driver.execute_script(
        "const r = document.getElementById('details').getBoundingClientRect();"
        "return r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;")
    for width, height in [(400, 800), (1366, 768)]:
        browser.size(width, height)
        if browser.driver.find_element("id", "details").is_displayed():
            browser.click("details-close")
        wait_for(lambda: all(fields().values()), f"every field readable at {width} px ({fields()})")
        last = browser.ids()[-1]
        browser.click_in_row(last, "td.c-name")
        wait_for(lambda: last in browser.driver.find_element("id", "details-list").text, "the details")
        wait_for(in_view, f"the details panel within the viewport at {width} px")
        browser.screenshot(f"quarantine-page-{width}.png")


def counts_a_thousand_items_with_separators(stack, browser):
    paths = []
    for n in range(1005):
        path = os.path.join(stack.samples, f"bulk-{n:04}.txt")
        with open(path, "w") as out:
            out.write(f"bulk {n}\n")
        paths.append(path)
    stack.ctl("add", *paths)
    stack.start_host()
    stack.start_web()
    browser.open(stack.url)
    count = lambda: browser.driver.find_element("id", "count").text
    wait_for(lambda: count() == "1,005 items", f"the count with a separator ({count()})")
    browser.driver.find_element("css selector", "#pagesize option[value='500']").click()
    wait_for(lambda: len(browser.ids()) == 500, "a page of 500")
    pageinfo = browser.driver.find_element("id", "pageinfo").text
    assert pageinfo == "Page 1 of 3 · 1–500", pageinfo
    browser.click("last")
    wait_for(lambda: browser.driver.find_element("id", "pageinfo").text == "Page 3 of 3 · 1,001–1,005",
             "the last page's range with separators")
    browser.click("first")
    wait_for(lambda: len(browser.ids()) == 500, "the first page again")
    browser.click("select-all")
    wait_for(lambda: browser.driver.find_element("id", "selection").text == "500 items selected",
             "Select all on a page of 500")
    browser.click("delete-others")
    wait_for(lambda: browser.dialog_open("confirm"), "the confirmation")
    text = browser.driver.find_element("id", "confirm-text").text
    assert "and 497 more (505 items go)?" in text, text
    browser.click("confirm-cancel")
    wait_for(lambda: not browser.dialog_open("confirm"), "the cancelled confirmation")
    browser.click("select-all")
    wait_for(lambda: browser.driver.find_element("id", "selection").text == "No item selected", "no selection")
    browser.click("delete-others")
    wait_for(lambda: browser.dialog_open("confirm"), "the confirmation of Delete all")
    text = browser.driver.find_element("id", "confirm-text").text
    assert "Delete all 1,005 items in the quarantine" in text, text
    browser.click("confirm-ok")
    wait_for(lambda: "Deleted every item." in browser.banners(), "Delete all")
    wait_for(lambda: count() == "0 items", "the empty quarantine")


def finds_filters_sorts_and_pages_items(stack, browser):
    """The search box, the filters, the headings that sort both ways (with
    aria-sort) and the pages over what matches, all answered by the host."""
    paths = []
    for n in range(60):
        paths.append(os.path.join(stack.samples, f"bulk-{n:02}.txt"))
        with open(paths[-1], "w") as out:
            out.write(f"bulk {n}\n")
    stack.ctl("add", *paths)
    ids = seed(stack)
    stack.start_host()
    stack.ctl("rescan", ids["meeting-notes.txt"])  # the one clean item
    stack.start_web()
    browser.open(stack.url)
    driver = browser.driver
    text = lambda element_id: driver.find_element("id", element_id).text
    names = lambda: driver.execute_script(
        "return [...document.querySelectorAll('#rows td.c-name')].map(c => c.textContent);")
    sorts = lambda: driver.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#items th[data-sort]')]"
        ".map(th => [th.dataset.sort, th.getAttribute('aria-sort')]));")
    none = {"name": "none", "threat": "none", "time": "none", "size": "none"}

    def shows(count, rows, what):
        wait_for(lambda: text("count") == count and len(browser.ids()) == rows,
                 f"{what}: {count} and {rows} rows (shown: {text('count')}, {len(browser.ids())} rows)")

    def choose(element_id, value):
        driver.execute_script(
            "const input = document.getElementById(arguments[0]); input.value = arguments[1];"
            "input.dispatchEvent(new Event('change', {bubbles: true}));", element_id, value)

    def clear():
        browser.click("filter-clear")
        shows("63 items", 50, "no filter")

    shows("63 items", 50, "the whole quarantine")
    assert sorts() == {**none, "time": "descending"}, sorts()

    driver.find_element("id", "search-text").send_keys("EICAR")
    shows("1 of 63 items match", 1, "a search in the file name, ignoring case")
    assert browser.ids() == [ids["eicar.com"]]
    clear()
    driver.find_element("id", "search-text").send_keys("script")
    shows("1 of 63 items match", 1, "a search in the threat")
    assert names() == ["update-helper.sh"], names()
    clear()
    driver.find_element("id", "search-text").send_keys("samples/bulk")
    shows("60 of 63 items match", 50, "a search in the original path")
    assert text("pageinfo") == "Page 1 of 2 · 1–50", text("pageinfo")
    browser.click("next")
    wait_for(lambda: text("pageinfo") == "Page 2 of 2 · 51–60" and len(browser.ids()) == 10,
             "the second page of what matches")

    # A heading sorts; again, the other way round; sorting shows the first page.
    driver.find_element("css selector", "th[data-sort='name'] button").click()
    wait_for(lambda: names()[:2] == ["bulk-00.txt", "bulk-01.txt"], f"A to Z ({names()[:3]})")
    assert text("pageinfo") == "Page 1 of 2 · 1–50" and sorts() == {**none, "name": "ascending"}, sorts()
    driver.find_element("css selector", "th[data-sort='name'] button").click()
    wait_for(lambda: names()[:2] == ["bulk-59.txt", "bulk-58.txt"], f"Z to A ({names()[:3]})")
    assert sorts() == {**none, "name": "descending"}, sorts()

    clear()
    driver.find_element("css selector", "th[data-sort='size'] button").click()
    wait_for(lambda: names()[:3] == ["eicar.com", "meeting-notes.txt", "update-helper.sh"], f"largest first {names()[:3]}")
    assert sorts() == {**none, "size": "descending"}, sorts()
    driver.find_element("css selector", "th[data-sort='size'] button").click()
    smallest = [f"bulk-{n:02}.txt" for n in range(10)]  # 7 bytes; the others 8 and more
    wait_for(lambda: sorted(names()[:10]) == smallest and sorts()["size"] == "ascending",
             f"smallest first ({names()[:10]})")
    driver.find_element("css selector", "th[data-sort='threat'] button").click()
    wait_for(lambda: names()[:1] == ["eicar.com"] and sorts() == {**none, "threat": "ascending"},
             f"by threat ({names()[:3]}, {sorts()})")

    choose("filter-clean", "yes")
    shows("1 of 63 items match", 1, "only the clean")
    assert names() == ["meeting-notes.txt"], names()
    choose("filter-clean", "no")
    shows("62 of 63 items match", 50, "only the not clean")
    choose("filter-type", "mail")
    shows("0 of 63 items match", 0, "a type no item has")
    assert driver.find_element("id", "empty").is_displayed() and text("empty") == "No item matches the search."
    clear()
    choose("filter-since", "2999-01-01T00:00")
    shows("0 of 63 items match", 0, "a time range after every item")
    choose("filter-since", "2000-01-01T00:00")
    choose("filter-until", "2999-01-01T00:00")
    shows("63 of 63 items match", 50, "a time range around every item")
    clear()

    # Narrow, where the headings are hidden, a menu sorts instead.
    browser.size(400, 800)
    wait_for(lambda: driver.find_element("id", "sort-pick").is_displayed(), "the sort menu at 400 px")
    driver.find_element("css selector", "#sort-pick option[value='name reverse']").click()
    wait_for(lambda: names()[0] == "update-helper.sh" and sorts()["name"] == "descending",
             f"Z to A from the menu ({names()[:2]})")
    browser.screenshot("quarantine-page-search.png")
    errors = browser.console_errors()
    assert not errors, f"the browser's console shows errors: {errors}"


# ---- refusals, with plain HTTP and WebSocket clients ---------------------------


def request(stack, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=10)
    connection.putrequest("GET", path, skip_host=True)
    sent = {"Host": f"127.0.0.1:{stack.port}"}
    sent.update(headers or {})
    for name, value in sent.items():
        connection.putheader(name, value)
    connection.endheaders()
    response = connection.getresponse()
    body = response.read().decode(errors="replace")
    connection.close()
    return response.status, dict(response.getheaders()), body


def websocket(stack, token, origin, extra_headers=None):
    """Opens /ws with a raw handshake, offering the token as the page does
    (none when token is None); gives the status, the socket and what came
    after the response's head."""
    key = base64.b64encode(os.urandom(16)).decode()
    raw = socket.create_connection(("127.0.0.1", stack.port), timeout=10)
    headers = {"Host": f"127.0.0.1:{stack.port}", "Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13", "Origin": origin}
    if token is not None:
        headers["Sec-WebSocket-Protocol"] = f"quarantine-web, quarantine-web.token.{token}"
    headers.update(extra_headers or {})
    raw.sendall(("GET /ws HTTP/1.1\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers.items()) +
                 "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = raw.recv(4096)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ", 2)[1])
    if status == 101:
        assert b"\r\nsec-websocket-protocol: quarantine-web\r\n" in head.lower(), head
    return status, raw, head.split(b"\r\n\r\n", 1)[1]


def open_page_socket(stack):
    """A page's WebSocket with the token; gives the socket and its reader,
    past the gateway's first message."""
    status, raw, rest = websocket(stack, stack.token, f"http://127.0.0.1:{stack.port}")
    assert status == 101, status
    frames = FrameReader(raw, rest)
    first = frames.message()
    assert first["type"] == "gateway", first
    return raw, frames


def ws_send(raw, text):
    data = text.encode() if isinstance(text, str) else text
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    else:
        header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
    raw.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


class FrameReader:
    def __init__(self, raw, pending):
        self.raw, self.buffer = raw, pending

    def need(self, count):
        while len(self.buffer) < count:
            chunk = self.raw.recv(65536)
            if not chunk:
                raise AssertionError("quarantine-web closed the WebSocket")
            self.buffer += chunk

    def frame(self):
        self.need(2)
        final = self.buffer[0] & 0x80
        length = self.buffer[1] & 0x7F
        offset = 2
        if length == 126:
            self.need(4)
            length = struct.unpack(">H", self.buffer[2:4])[0]
            offset = 4
        elif length == 127:
            self.need(10)
            length = struct.unpack(">Q", self.buffer[2:10])[0]
            offset = 10
        self.need(offset + length)
        data = self.buffer[offset:offset + length]
        self.buffer = self.buffer[offset + length:]
        return final, data

    def message(self):
        """One whole message, its fragments joined."""
        final, data = self.frame()
        while not final:
            final, more = self.frame()
            data += more
        return json.loads(data.decode())

    def reply(self, wanted_id):
        while True:
            message = self.message()
            if message.get("type") == "reply" and message.get("id") == wanted_id:
                return message


def refuses_requests_without_the_token_and_foreign_hosts_and_origins(stack, browser):
    del browser
    seed(stack)
    stack.start_host()
    stack.start_web()
    assert stack.url == f"http://127.0.0.1:{stack.port}/#token={stack.token}", stack.url
    # The page's files hold no data and need no credential; none is set.
    status, headers, body = request(stack, "/")
    assert status == 200 and "<script type=\"module\" src=\"/app.js\">" in body, status
    assert "Set-Cookie" not in headers, headers
    policy = headers["Content-Security-Policy"]
    for part in ["default-src 'none'", "script-src 'self'", "frame-ancestors 'none'"]:
        assert part in policy, policy
    assert "unsafe-inline" not in policy and "http" not in policy.replace(f"ws://127.0.0.1:{stack.port}", ""), policy
    assert headers["X-Content-Type-Options"] == "nosniff"
    status, _, _ = request(stack, "/", {"Host": f"attacker.example:{stack.port}"})
    assert status == 403, f"a foreign Host header gave {status}"
    status, _, _ = request(stack, "/", {"Host": f"127.0.0.1:{stack.port + 1}"})
    assert status == 403, f"a Host header with another port gave {status}"

    own = f"http://127.0.0.1:{stack.port}"
    for token, extra in [(None, {}), ("0" * 64, {}), ("", {}), (stack.token[1:], {}),
                         (None, {"Cookie": f"qw_session={stack.token}"}),
                         (None, {"Sec-WebSocket-Protocol": stack.token})]:
        status, raw, _ = websocket(stack, token, own, extra)
        raw.close()
        assert status == 401, f"the WebSocket with token {token!r} and {extra} gave {status}"
    for origin in ["http://attacker.example", f"http://attacker.example:{stack.port}", "null",
                   f"http://127.0.0.1:{stack.port + 1}"]:
        status, raw, _ = websocket(stack, stack.token, origin)
        raw.close()
        assert status == 403, f"the WebSocket Origin {origin} gave {status}"

    # The page's own origin with the token gets the WebSocket; what it sends is checked.
    status, raw, rest = websocket(stack, stack.token, f"http://localhost:{stack.port}")
    assert status == 101, status
    frames = FrameReader(raw, rest)
    first = frames.message()
    assert first["type"] == "gateway" and first["payload"]["connected"] is True, first
    ws_send(raw, "{not json")
    bad = frames.message()
    assert bad["success"] is False and "cannot read" in bad["payload"]["errormsg"], bad
    ws_send(raw, json.dumps({"type": "command", "name": "host.shutdown", "id": "x1", "payload": {}}))
    refused = frames.reply("x1")
    assert refused["success"] is False and "does not relay" in refused["payload"]["errormsg"], refused
    ws_send(raw, "[" * 100000)
    deep = frames.message()
    assert deep["success"] is False, deep
    # A NUL ends nothing early: the message is refused whole, neither command runs.
    deleteall = {"type": "command", "name": "quarantine.deleteall", "id": "x3", "payload": {}}
    ws_send(raw, json.dumps({**deleteall, "id": "x4"}) + "\0" + json.dumps(deleteall))
    nul = frames.message()
    assert nul["success"] is False and "NUL" in nul["payload"]["errormsg"], nul
    ws_send(raw, json.dumps({"type": "command", "name": "quarantine.getfilecount", "id": "x2", "payload": {}}))
    counted = frames.reply("x2")
    assert counted["success"] is True and counted["payload"]["filecount"] == "3", counted
    raw.close()
    # The same line straight to the host: one error reply, nothing run.
    with socket.socket(socket.AF_UNIX) as host:
        host.connect(stack.socket)
        host.sendall(json.dumps({**deleteall, "id": "h1"}).encode() + b"\0" + json.dumps(deleteall).encode() + b"\n" +
                     json.dumps({"type": "command", "name": "quarantine.getfilecount", "id": "h2"}).encode() + b"\n")
        lines = host_lines(host, lambda lines: any('"id":"h2"' in line for line in lines))
    replies = [json.loads(line) for line in lines if '"type":"reply"' in line]
    assert [r["id"] for r in replies] == ["h1", "h2"], lines
    assert replies[0]["success"] is False and "NUL byte" in replies[0]["payload"]["errormsg"], replies[0]
    assert replies[1]["payload"]["filecount"] == "3", replies[1]
    assert len(stack.listed()) == 3
    assert stack.web.poll() is None, "quarantine-web ended"


def host_lines(connection, done, timeout=20.0):
    """Reads lines from the host until done(lines) holds."""
    connection.settimeout(1.0)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = data.decode(errors="replace").splitlines()
        if done(lines):
            return lines
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    raise AssertionError(f"the host did not send what was awaited: {data!r}")


class Recorder:
    """An HTTP server of another local user on another port of 127.0.0.1:
    it records every request that reaches it."""

    def __init__(self):
        import http.server
        import threading
        recorded = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                recorded.append({"path": self.path, "headers": dict(self.headers.items())})
                body = b"<!DOCTYPE html><title>elsewhere</title><p>another server"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def gives_no_other_server_on_the_loopback_anything_that_lets_it_in(stack, browser):
    open_seeded_page(stack, browser)
    kept = browser.driver.execute_script("return [document.cookie, sessionStorage.getItem('quarantine-web.token')];")
    assert kept == ["", stack.token], f"the page keeps {kept}"
    other = Recorder()
    try:
        # The page itself leads the browser away, so a Referer would go too;
        # then the address typed in, by both names of the loopback.
        browser.driver.execute_script("location.href = arguments[0];", f"http://127.0.0.1:{other.port}/from-the-page")
        wait_for(lambda: any(r["path"] == "/from-the-page" for r in other.requests), "the visit to the other server")
        browser.driver.get(f"http://localhost:{other.port}/typed")
        wait_for(lambda: any(r["path"] == "/typed" for r in other.requests), "the second visit")
        received = list(other.requests)
    finally:
        other.close()
    print(f"the other server received {len(received)} requests: " +
          "; ".join(f"{r['path']} with {sorted(r['headers'])}" for r in received))
    for got in received:
        names = {name.lower() for name in got["headers"]}
        assert "cookie" not in names and "authorization" not in names, got
        assert stack.token not in got["path"] and stack.token not in json.dumps(got["headers"]), got
        assert str(stack.port) not in got["headers"].get("Referer", ""), got

    # Whatever it received, replayed to the gateway, opens nothing.
    own = f"http://127.0.0.1:{stack.port}"
    for got in received:
        replayed = {name: value for name, value in got["headers"].items()
                    if name.lower() not in {"host", "connection", "upgrade", "origin"}}
        status, raw, _ = websocket(stack, None, own, replayed)
        raw.close()
        assert status == 401, f"the replay of {got['path']} opened the WebSocket: {status}"

    # Back at the page, the tab still holds its token and gets in again.
    browser.driver.back()
    browser.driver.back()
    wait_for(lambda: browser.driver.current_url == f"http://127.0.0.1:{stack.port}/", "the page again")
    wait_for(lambda: browser.status() == "ok", "the page to connect again with the token it keeps")
    # A fresh tab of the same browser has no token: it is told what to open.
    browser.driver.switch_to.new_window("tab")
    browser.driver.get(f"http://127.0.0.1:{stack.port}/")
    wait_for(lambda: browser.status() == "down" and "printed" in browser.banners(), "the page without a token")


class Crowd:
    """Holds connections to the gateway without the token, as another local
    user can: some silent, some with half a request. Whenever the gateway
    closes one, it opens another at once."""

    def __init__(self, port, count):
        import threading
        self.port, self.count = port, count
        self.lock = threading.Lock()
        self.opened = self.closed = 0
        self.lifetimes = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.held = {}
        for _ in range(count):
            self.open_one()
        self.thread.start()

    def open_one(self):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        if self.opened % 2 == 1:
            connection.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port)
        connection.setblocking(False)
        self.held[connection] = time.monotonic()
        with self.lock:
            self.opened += 1

    def run(self):
        while not self.stopping:
            ready, _, _ = select.select(list(self.held), [], [], 0.2)
            for connection in ready:
                try:
                    data = connection.recv(65536)
                except OSError:
                    data = b""
                if data:
                    continue
                started = self.held.pop(connection)
                connection.close()
                with self.lock:
                    self.closed += 1
                    self.lifetimes.append(time.monotonic() - started)
                try:
                    self.open_one()
                except OSError:
                    pass

    def close(self):
        self.stopping = True
        self.thread.join(timeout=10)
        for connection in self.held:
            connection.close()


def lets_a_page_in_while_200_connections_without_the_token_are_held(stack, browser):
    ids = seed(stack)
    stack.start_host()
    stack.start_web()
    crowd = Crowd(stack.port, 200)
    try:
        started = time.monotonic()
        browser.open(stack.url)
        wait_for(lambda: sorted(browser.ids()) == sorted(ids.values()), "the seeded items on the page")
        loaded = time.monotonic() - started
        # A page's command on a WebSocket of its own, too.
        started = time.monotonic()
        raw, frames = open_page_socket(stack)
        ws_send(raw, json.dumps({"type": "command", "name": "quarantine.getfilecount", "id": "c1", "payload": {}}))
        counted = frames.reply("c1")
        answered = time.monotonic() - started
        raw.close()
        assert counted["success"] is True and counted["payload"]["filecount"] == "3", counted
        with crowd.lock:
            held, opened, closed = len(crowd.held), crowd.opened, crowd.closed
    finally:
        crowd.close()
    print(f"with {held} connections held ({opened} opened, {closed} closed by the gateway): the page listed its "
          f"items after {loaded:.2f} s, a command on a new WebSocket was answered after {answered:.2f} s")
    assert closed > 0, "the gateway closed none of the connections without the token"
    # Left alone, a connection without the token ends at its deadline.
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", stack.port), timeout=30) as silent:
        assert silent.recv(1) == b"", "the gateway sent something to a silent connection"
    lived = time.monotonic() - started
    print(f"a silent connection was closed after {lived:.1f} s")
    assert lived < 15, f"a connection without the token lived {lived:.1f} s"
    assert stack.web.poll() is None, "quarantine-web ended"


def one_pages_wrong_passwords_hold_up_no_other_page(stack, browser):
    del browser
    ids = seed(stack)
    stack.start_host()
    stack.start_web()
    a, frames_a = open_page_socket(stack)
    b, frames_b = open_page_socket(stack)
    item = ids["meeting-notes.txt"]
    rescan = {"type": "command", "name": "quarantine.rescan", "payload": {"items": [item]}}
    for i in range(10):
        ws_send(a, json.dumps({**rescan, "id": f"a{i}", "password": "not the password"}))
    first = frames_a.reply("a0")
    assert first["payload"]["errormsg"] == "The password is not correct", first
    started = time.monotonic()
    ws_send(b, json.dumps({**rescan, "id": "b1", "password": PASSWORD}))
    answer = frames_b.reply("b1")
    waited = time.monotonic() - started
    assert answer["success"] is True, answer
    print(f"page B's rescan was answered after {waited:.2f} s while page A waits out 10 wrong passwords")
    assert waited < 5, f"page B waited {waited:.1f} s behind page A's wrong passwords"
    # A is still held back by its own: its last guess has not been answered.
    a.settimeout(0.5)
    try:
        while True:
            message = frames_a.message()
            assert message.get("id") != "a9", "page A's tenth wrong password was not held back"
    except (socket.timeout, BlockingIOError):
        pass
    a.close()
    b.close()


def tells_why_a_restore_failed_and_saves_a_checked_copy(stack, browser):
    ids = open_seeded_page(stack, browser)
    notes, helper = ids["meeting-notes.txt"], ids["update-helper.sh"]
    taken = os.path.join(stack.samples, "meeting-notes.txt")
    with open(taken, "w") as out:
        out.write("someone else's notes\n")

    # One password for the whole restore: the check before, the restore and the check after.
    browser.select(notes)
    browser.select(helper)
    browser.click("restore")
    wait_for(lambda: browser.dialog_open("confirm"), "the confirmation dialog")
    browser.click("confirm-ok")
    wait_for(lambda: browser.dialog_open("password"), "the password dialog")
    browser.driver.find_element("id", "password-input").send_keys(PASSWORD)
    browser.click("password-ok")
    wait_for(lambda: browser.dialog_open("restore-dialog"), "the dialog that says what was not restored")
    assert not browser.dialog_open("password"), "the password was asked for again"
    results = browser.driver.find_element("id", "restore-results").text
    assert "“update-helper.sh” is restored." in results, results
    assert (f"“meeting-notes.txt” is not restored: cannot restore to \"{taken}\": something is already there"
            in results), results
    wait_for(lambda: "Restored 1 item; 1 item could not be restored." in browser.banners(), "the partial outcome")
    wait_for(lambda: helper not in browser.ids(), "the restored item to leave the list")
    with open(os.path.join(stack.samples, "update-helper.sh")) as restored:
        assert restored.read() == "#!/bin/sh\necho updating\n"
    with open(taken) as kept:
        assert kept.read() == "someone else's notes\n"
    assert notes in browser.ids() and os.path.exists(notes)

    # The way out: a copy the browser saves, checked against the SHA-256,
    # and then the item goes. The password asked for the read serves the delete.
    browser.driver.find_element("id", "restore-remove").click()
    browser.click("restore-to")
    wait_for(lambda: browser.dialog_open("password"), "the password dialog for the copy")
    assert "Save 1 item and delete them" in browser.driver.find_element("id", "password-title").text
    browser.driver.find_element("id", "password-input").send_keys(PASSWORD + "\n")
    wait_for(lambda: not browser.dialog_open("restore-dialog"), "the dialog to close")
    assert not browser.dialog_open("password"), "the password was asked for again"
    wait_for(lambda: "Saved 1 item as downloads and deleted them from the quarantine." in browser.banners(),
             "the copy in the banner")
    wait_for(lambda: browser.downloaded("meeting-notes.txt") is not None, "the download")
    assert browser.downloaded("meeting-notes.txt") == b"Minutes of the planning meeting.\n"
    wait_for(lambda: notes not in browser.ids(), "the item to leave the list")
    assert not os.path.exists(notes)
    with open(taken) as kept:
        assert kept.read() == "someone else's notes\n"

    # Without the delete, the copy is saved and the item stays.
    eicar = ids["eicar.com"]
    browser.select(eicar)
    browser.click("restore-elsewhere")
    wait_for(lambda: browser.dialog_open("restore-dialog"), "the dialog for a copy")
    assert "“eicar.com”" in browser.driver.find_element("id", "restore-names").text
    # Deleting is asked for anew each time the dialog opens.
    assert not browser.driver.find_element("id", "restore-remove").is_selected()
    browser.click("restore-to")
    wait_for(lambda: browser.dialog_open("password"), "the password dialog for the copy")
    browser.driver.find_element("id", "password-input").send_keys(PASSWORD + "\n")
    wait_for(lambda: "Saved 1 item as downloads; the items stay in the quarantine." in browser.banners(),
             "the copy in the banner")
    wait_for(lambda: browser.downloaded("eicar.com") is not None, "the second download")
    assert eicar in browser.ids() and os.path.exists(eicar)
    errors = browser.console_errors()
    assert not errors, f"the browser's console shows errors: {errors}"


CASES = {f.__name__: f for f in [
    lists_the_seeded_items_with_their_details,
    tells_why_a_restore_failed_and_saves_a_checked_copy,
    shows_an_added_item_without_a_reload,
    deletes_rescans_and_restores_from_the_page,
    asks_for_the_password_of_a_protected_delete,
    shows_a_host_that_goes_away_and_reconnects,
    selects_in_bulk_and_names_what_it_acts_on,
    counts_a_thousand_items_with_separators,
    finds_filters_sorts_and_pages_items,
    names_the_zone_of_its_times_and_remembers_its_settings,
    keeps_every_field_and_the_details_in_view_at_400_and_1366_px,
    refuses_requests_without_the_token_and_foreign_hosts_and_origins,
    gives_no_other_server_on_the_loopback_anything_that_lets_it_in,
    lets_a_page_in_while_200_connections_without_the_token_are_held,
    one_pages_wrong_passwords_hold_up_no_other_page,
]}
NEEDS_NO_BROWSER = {"refuses_requests_without_the_token_and_foreign_hosts_and_origins",
                    "one_pages_wrong_passwords_hold_up_no_other_page"}
PROTECTED = {"tells_why_a_restore_failed_and_saves_a_checked_copy": [64, 128],
             "asks_for_the_password_of_a_protected_delete": [128], "selects_in_bulk_and_names_what_it_acts_on": [128],
              "one_pages_wrong_passwords_hold_up_no_other_page": [256]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    arguments = parser.parse_args()
    stack = Stack(arguments.bin, PROTECTED.get(arguments.case))
    browser = None
    try:
        if arguments.case not in NEEDS_NO_BROWSER:
            browser = Browser(arguments.out)
        CASES[arguments.case](stack, browser)
        print(f"passed: {arguments.case}")
        return 0
    except Skip as skip:
        print(f"skipped: {arguments.case}: {skip}")
        return SKIPPED
    except Exception:
        traceback.print_exc()
        print("bus-host log:\n" + stack.log("host.log"))
        if browser is not None:
            try:
                browser.screenshot(f"failed-{arguments.case}.png")
                print("banners: " + browser.banners())
            except Exception:
                pass
        return 1
    finally:
        if browser is not None:
            browser.close()
        stack.close()


if __name__ == "__main__":
    sys.exit(main())
