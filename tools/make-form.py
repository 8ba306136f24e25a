#!/usr/bin/env python3
"""Writes app/widget.ui, the main window's form, from the sound catalogue.

The 80 sound buttons, their captions, group boxes and grid come from the
catalogue in sounds/soundcatalogue.cpp, which the demo-sounds tool prints
(`tambrel-demo-sounds --list`), so the form is generated rather than drawn by
hand. The result is an ordinary Qt Designer file; run this again after a
change to the catalogue:

    tools/make-form.py [TOOL [OUTPUT]]

TOOL defaults to build/tools/demo-mirror/tambrel-demo-sounds, OUTPUT to
app/widget.ui. tests/app/tst_form.cpp checks the result.
"""
import csv
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

root = pathlib.Path(__file__).resolve().parent.parent
tool = sys.argv[1] if len(sys.argv) > 1 else root / "build" / "tools" / "demo-mirror" / "tambrel-demo-sounds"
output = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "app" / "widget.ui"
listing = subprocess.run([str(tool), "--list"], check=True, capture_output=True, text=True).stdout
sounds = list(csv.DictReader(listing.splitlines(), delimiter="\t", quoting=csv.QUOTE_NONE))
assert len(sounds) == 80, len(sounds)


def unescape(field):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), field)


TRANSLUCENT = "background-color: rgba(255, 255, 255, 100);"

# Group number: box name, title, geometry, and its buttons in creation (Tab) order.
GROUPS = {}
for sound in sounds:
    number = int(sound["number"]) // 100
    box = tuple(int(sound[key]) for key in ("box_x", "box_y", "box_width", "box_height"))
    GROUPS.setdefault(number, (sound["box"], unescape(sound["title"]), box, []))[3].append(sound)
for _, _, _, members in GROUPS.values():
    members.sort(key=lambda sound: int(sound["creation"]))


def prop(parent, name, kind, value=None, **attrs):
    element = ET.SubElement(ET.SubElement(parent, "property", name=name), kind, **attrs)
    if isinstance(value, str):
        element.text = value
    return element


def rect(parent, x, y, w, h):
    box = prop(parent, "geometry", "rect")
    for tag, value in (("x", x), ("y", y), ("width", w), ("height", h)):
        ET.SubElement(box, tag).text = str(value)


def font(parent, size):
    element = prop(parent, "font", "font")
    ET.SubElement(element, "family").text = "黑体"
    ET.SubElement(element, "pointsize").text = str(size)


def widget(parent, cls, name, geometry=None):
    element = ET.SubElement(parent, "widget", {"class": cls, "name": name})
    if geometry:
        rect(element, *geometry)
    return element


def control(parent, cls, name, geometry, text=None):
    element = widget(parent, cls, name, geometry)
    prop(element, "styleSheet", "string", TRANSLUCENT, notr="true")
    if text is not None:
        prop(element, "text", "string", text)
    return element


def group(parent, number_of_group):
    name, title, geometry, members = GROUPS[number_of_group]
    box = widget(parent, "QGroupBox", name, geometry)
    prop(box, "title", "string", title)
    for sound in members:
        geometry = tuple(int(sound[key]) for key in ("x", "y", "width", "height"))
        button = widget(box, "QPushButton", f"pushButton_{sound['number']}", geometry)
        # Translatable, so uic sets it in retranslateUi just before the caption.
        prop(button, "styleSheet", "string", TRANSLUCENT)
        prop(button, "text", "string", unescape(sound["caption"]))


ui = ET.Element("ui", version="4.0")
ui.append(ET.Comment(" Made by tools/make-form.py from the sound catalogue: run it again rather than edit this file.\n"
                     "      The object names are fixed: the window's slots (on_<name>_<signal>) find their controls\n"
                     "      by them, and tst_form checks every one. "))
ET.SubElement(ui, "class").text = "Widget"
window = widget(ui, "QWidget", "Widget", (0, 0, 765, 410))
prop(window, "windowTitle", "string", "Widget")
stack = widget(widget(window, "QWidget", "widget", (0, 0, 765, 410)), "QStackedWidget", "stackedWidget",
               (0, 0, 765, 410))
prop(stack, "currentIndex", "number", "1")

page_1 = widget(stack, "QWidget", "page_1")
label = widget(page_1, "QLabel", "label", (10, 10, 431, 41))
font(label, 20)
prop(label, "text", "string", "音效下载中，请稍后...")
label_2 = widget(page_1, "QLabel", "label_2", (270, 160, 241, 161))
font(label_2, 72)
prop(label_2, "styleSheet", "string", "color: rgb(255, 0, 0);", notr="true")
prop(label_2, "text", "string", "")
prop(label_2, "alignment", "set", "Qt::AlignCenter")

page_2 = widget(stack, "QWidget", "page_2")
control(page_2, "QPushButton", "pushButton_2", (13, 345, 86, 23), "暂停")
group(page_2, 4)
group(page_2, 3)
control(page_2, "QCheckBox", "checkBox", (281, 348, 101, 16), "停止播放上一首")
control(page_2, "QPushButton", "pushButton_6", (189, 345, 87, 23), "全部停止(&P)")
group(page_2, 1)
control(page_2, "QPushButton", "pushButton_4", (101, 345, 86, 23), "停止")
control(page_2, "QComboBox", "comboBox", (12, 373, 171, 22))
slider = control(page_2, "QSlider", "horizontalSlider", (193, 375, 181, 20))
for name, value in (("maximum", "100"), ("singleStep", "1"), ("pageStep", "10"), ("value", "15"),
                    ("sliderPosition", "15")):
    prop(slider, name, "number", value)
prop(slider, "orientation", "enum", "Qt::Horizontal")
prop(slider, "tickPosition", "enum", "QSlider::TicksBelow")
group(page_2, 2)

ET.SubElement(ui, "resources")
ET.SubElement(ui, "connections")
ET.indent(ui, space=" ")
ET.ElementTree(ui).write(output, encoding="UTF-8", xml_declaration=True)
