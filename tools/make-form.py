#!/usr/bin/env python3
"""Writes app/widget.ui, the main window's form, from the sound catalogue.

The 80 sound buttons follow a fixed grid and take their captions from
sounds/soundcatalogue.cpp, so the form is generated rather than drawn by hand.
The result is an ordinary Qt Designer file; run this again after a change to
the catalogue or the grid. tests/app/tst_form.cpp checks the result.
"""
import pathlib
import re
import xml.etree.ElementTree as ET

root = pathlib.Path(__file__).resolve().parent.parent
catalogue_source = (root / "sounds" / "soundcatalogue.cpp").read_text(encoding="utf-8")
captions = {
    int(number): caption.encode("utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
    for number, caption in re.findall(r'\{(\d{3}), "((?:[^"\\]|\\.)*)", \'[A-D]\'', catalogue_source)
}
assert len(captions) == 80, len(captions)

TRANSLUCENT = "background-color: rgba(255, 255, 255, 100);"

# Group box: object name, geometry, button height, column x, row y.
GROUPS = {
    1: ("groupBox", (10, 4, 371, 167), 35, (7, 79, 151, 223, 295), (14, 51, 88, 124)),
    2: ("groupBox_2", (10, 174, 371, 167), 35, (5, 77, 149, 221, 293), (15, 52, 89, 125)),
    3: ("groupBox_3", (388, 4, 370, 167), 35, (6, 78, 150, 222, 294), (14, 51, 88, 125)),
    4: ("groupBox_4", (388, 174, 371, 231), 50, (8, 80, 152, 224, 296), (14, 66, 118, 170)),
}

# Creation order of each group's buttons, which is also the Tab order.
BUTTON_ORDER = {
    4: [416, 419, 403, 409, 401, 415, 408, 410, 405, 412, 417, 414, 413, 407, 402, 404, 406, 411, 418, 420],
    3: [309, 310, 306, 305, 317, 313, 319, 320, 312, 308, 302, 303, 307, 314, 315, 304, 316, 311, 301, 318],
    1: [102, 112, 111, 101, 116, 109, 118, 106, 105, 104, 108, 119, 113, 114, 117, 107, 120, 115, 103, 110],
    2: [208, 205, 220, 203, 213, 211, 216, 202, 212, 215, 204, 201, 218, 219, 207, 214, 209, 206, 210, 217],
}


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


def group(parent, number_of_group, title):
    name, geometry, height, xs, ys = GROUPS[number_of_group]
    box = widget(parent, "QGroupBox", name, geometry)
    prop(box, "title", "string", title)
    for n in BUTTON_ORDER[number_of_group]:
        i = n % 100
        button = widget(box, "QPushButton", f"pushButton_{n}", (xs[(i - 1) % 5], ys[(i - 1) // 5], 70, height))
        # Translatable, so uic sets it in retranslateUi just before the caption.
        prop(button, "styleSheet", "string", TRANSLUCENT)
        prop(button, "text", "string", captions[n])


ui = ET.Element("ui", version="4.0")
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
group(page_2, 4, "节目背景")
group(page_2, 3, "背景音")
control(page_2, "QCheckBox", "checkBox", (281, 348, 101, 16), "停止播放上一首")
control(page_2, "QPushButton", "pushButton_6", (189, 345, 87, 23), "全部停止(&P)")
group(page_2, 1, "常用")
control(page_2, "QPushButton", "pushButton_4", (101, 345, 86, 23), "停止")
control(page_2, "QComboBox", "comboBox", (12, 373, 171, 22))
slider = control(page_2, "QSlider", "horizontalSlider", (193, 375, 181, 20))
for name, value in (("maximum", "100"), ("singleStep", "1"), ("pageStep", "10"), ("value", "15"),
                    ("sliderPosition", "15")):
    prop(slider, name, "number", value)
prop(slider, "orientation", "enum", "Qt::Horizontal")
prop(slider, "tickPosition", "enum", "QSlider::TicksBelow")
group(page_2, 2, "动物叫声")

ET.SubElement(ui, "resources")
ET.SubElement(ui, "connections")
ET.indent(ui, space=" ")
ET.ElementTree(ui).write(root / "app" / "widget.ui", encoding="UTF-8", xml_declaration=True)
