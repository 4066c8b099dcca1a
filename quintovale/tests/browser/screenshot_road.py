#!/usr/bin/python3
"""The picture of a web space's site in headless Chromium, as its customer
sees it.

screenshot_road.py <settings.json> [failed]

Run by the C++ road test (Web/ScreenshotBrowserRoad_test.cpp), which starts
the panel with its agent and Debian's Apache on a private root and makes
the customer, the contract and its site through REST. The settings name the
panel's address, the customer's login, the contract, its site's host and
the site's background colour, the output directory and the build's
node_modules (for axe-core). The customer logs in in German, opens the web
space, finds no picture yet, has one taken and sees it arrive without
reloading the page: the site's own colour, its time in the person's
language; on a phone's screen the view fits. In the phase "failed" the
panel's rendering service refuses: the page stops waiting and says why,
in German, on a phone. axe-core finds no serious fault. Exit status 0 when every step held, 1 otherwise, 77 when Chromium
cannot be started.
"""
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_base  # noqa: E402
import webapp_browser_test as base  # noqa: E402
import webapp_roles_test as roles  # noqa: E402


class Road(road_base.Road, roles.RolesTest):
    def catalogue(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webapp", "i18n", "de.json"),
                  encoding="utf-8") as f:
            return json.load(f)

    def picture_colour(self):
        """The colour in the middle of the picture's top row, as the page
        holds the image (drawn into a canvas), once it is loaded."""
        return self.d.execute_script("""
            const img = document.getElementById('webspace-screenshot-image');
            if (!img || !img.complete || img.naturalWidth !== 1280) return null;
            const c = document.createElement('canvas');
            c.width = img.naturalWidth; c.height = img.naturalHeight;
            const g = c.getContext('2d');
            g.drawImage(img, 0, 0);
            return [...g.getImageData(640, 0, 1, 1).data.slice(0, 3)];""")

    def a_picture_is_taken_and_arrives(self):
        s = self.s
        de = self.catalogue()
        self.desk()
        self.d.get(s["base"] + "/login?lang=de")
        self.await_css("#login")
        self.fill("#login", s["login"])
        self.fill("#password", s["password"])
        self.find("#submit").click()
        self.await_css("#nav")
        self.go("/webspace/" + urllib.parse.quote(s["account"]), "#webspace #webspace-screenshot-none")
        self.watch_csp()
        assert self.d.execute_script("return document.documentElement.lang") == "de"
        assert self.find("#webspace-screenshot-title").text == de["webspace.screenshot.title"]
        assert self.find("#webspace-screenshot-none").text == de["webspace.screenshot.none"]
        self.axe_check("screenshot-none")
        self.shot("road-screenshot-none-de")

        self.find("#webspace-screenshot-take").click()
        # Pushed over the live connection: the page is not loaded again.
        colour = base.await_condition("the picture shown", self.picture_colour, 60)
        assert colour == s["colour"], (colour, s["colour"])
        assert self.find("#webspace-screenshot-image").get_attribute("alt") == \
            de["webspace.screenshot.alt"].replace("{host}", s["host"])
        caption = self.find("#webspace-screenshot-time").text
        assert caption.startswith("Aufgenommen ") and len(caption) > len("Aufgenommen "), caption
        assert not self.d.find_elements(self.By.CSS_SELECTOR, "#webspace-screenshot-none")
        assert self.find("#webspace-screenshot-state").text == ""
        self.fits("screenshot-desk")
        self.axe_check("screenshot")
        self.shot("road-screenshot-de")
        assert not self.csp_refusals(), self.csp_refusals()

    def the_picture_fits_a_phone(self):
        s = self.s
        self.phone()
        # Loaded anew: the contract names its newest picture.
        self.d.refresh()
        self.await_css("#webspace #webspace-screenshot-image")
        colour = base.await_condition("the picture shown", self.picture_colour, 60)
        assert colour == s["colour"], colour
        width = self.d.execute_script("return document.getElementById('webspace-screenshot-image').clientWidth")
        assert 0 < width <= 390, width
        self.fits("screenshot-phone")
        self.axe_check("screenshot-phone")
        self.d.execute_script("document.getElementById('webspace-screenshot').scrollIntoView()")
        self.shot("road-screenshot-de-phone")
        errors = self.console_errors()
        assert not errors, errors


    def a_failed_picture_says_why(self):
        s = self.s
        de = self.catalogue()
        self.phone()
        self.d.get(s["base"] + "/login?lang=de")
        self.await_css("#login")
        self.fill("#login", s["login"])
        self.fill("#password", s["password"])
        self.find("#submit").click()
        self.await_css("#nav")
        self.go("/webspace/" + urllib.parse.quote(s["account"]), "#webspace #webspace-screenshot-none")
        self.watch_csp()
        # The web space's facts speak German too, the agent's note on the
        # size limit and the shell among them.
        self.settle()
        assert self.find("#webspace-facts [data-fact=shell]").text == de["plans.none"]
        assert not self.english_texts(), self.english_texts()
        self.find("#webspace-screenshot-take").click()
        # Pushed over the live connection: the page is not loaded again.
        said = self.await_css("#webspace-screenshot-failed", 60)
        assert said.text.startswith(de["webspace.screenshot.failed"]), said.text
        # The service's own words, quoted as they came.
        quoted = said.find_element(self.By.CSS_SELECTOR, "[lang=en]")
        assert quoted.text == s["reason"], quoted.text
        assert self.find("#webspace-screenshot-state").text == ""
        assert self.find("#webspace-screenshot-take").is_enabled()
        assert self.d.find_elements(self.By.CSS_SELECTOR, "#webspace-screenshot-none")
        self.fits("screenshot-failed-phone")
        self.axe_check("screenshot-failed-phone")
        self.d.execute_script("document.getElementById('webspace-screenshot').scrollIntoView()")
        self.shot("road-screenshot-failed-de-phone")
        assert not self.csp_refusals(), self.csp_refusals()
        errors = self.console_errors()
        assert not errors, errors


def steps(t, phase):
    if phase == "failed":
        t.check("a failed picture says why", t.a_failed_picture_says_why)
        return
    t.check("a picture is taken and arrives", t.a_picture_is_taken_and_arrives)
    t.check("the picture fits a phone", t.the_picture_fits_a_phone)


if __name__ == "__main__":
    sys.exit(road_base.run_road(Road, steps))
