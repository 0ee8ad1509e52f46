"""How the LV2 bundle describes its controls to hosts, read through lilv (the
library jalv and Ardour load LV2 descriptions with; skipped with code 77
where it is not installed): Mode is a three-position switch, integer and
enumerated, whose positions are labelled 1, 2 and 3 at the values 0, 1 and 2
that saved sessions hold; On/Off is a toggle, and the one port designated
lv2:enabled, the switch LV2 hosts' own bypass drives; Output level is in dB.
Each parameter is a control port named by its ID.

    lv2_describes_its_controls.py <bundle> <plug-in URI>
"""

import sys

import lilv_library

UNITS = "http://lv2plug.in/ns/extensions/units#"
LV2_CORE = "http://lv2plug.in/ns/lv2core#"


def main():
    bundle, uri = sys.argv[1:3]
    opened = lilv_library.open_plugin(bundle, uri)
    if isinstance(opened, int):
        return opened
    lilv, world, plugin = opened

    def port(symbol):
        found = lilv.lilv_plugin_get_port_by_symbol(plugin, lilv.lilv_new_string(world, symbol.encode()))
        if not found:
            raise SystemExit(f"FAIL: no control port {symbol}")
        return found

    def uris(nodes):
        found = []
        if nodes:
            iterator = lilv.lilv_nodes_begin(nodes)
            while not lilv.lilv_nodes_is_end(nodes, iterator):
                found.append(lilv.lilv_node_as_uri(lilv.lilv_nodes_get(nodes, iterator)).decode())
                iterator = lilv.lilv_nodes_next(nodes, iterator)
        return sorted(found)

    def properties(symbol):
        return [p.split("#")[-1] for p in uris(lilv.lilv_port_get_properties(plugin, port(symbol)))]

    def scale_points(symbol):
        points = lilv.lilv_port_get_scale_points(plugin, port(symbol))
        found = []
        if points:
            iterator = lilv.lilv_scale_points_begin(points)
            while not lilv.lilv_scale_points_is_end(points, iterator):
                point = lilv.lilv_scale_points_get(points, iterator)
                found.append((lilv.lilv_node_as_float(lilv.lilv_scale_point_get_value(point)),
                              lilv.lilv_node_as_string(lilv.lilv_scale_point_get_label(point)).decode()))
                iterator = lilv.lilv_scale_points_next(points, iterator)
        return sorted(found)

    failures = []
    mode_properties, mode_points = properties("MODE"), scale_points("MODE")
    print(f"Mode: lv2:portProperty {mode_properties}, lv2:scalePoint (value, label) {mode_points}")
    for wanted in ("integer", "enumeration"):
        if wanted not in mode_properties:
            failures.append(f"Mode is not lv2:{wanted}")
    if mode_points != [(0.0, "1"), (1.0, "2"), (2.0, "3")]:
        failures.append(f"Mode's scale points are {mode_points}, expected 1, 2, 3 at 0, 1, 2")

    on_off = properties("ONOFF")
    print(f"On/Off: lv2:portProperty {on_off}")
    if "toggled" not in on_off:
        failures.append("On/Off is not lv2:toggled")

    designation = lilv.lilv_new_uri(world, (LV2_CORE + "designation").encode())
    designated = []
    for index in range(lilv.lilv_plugin_get_num_ports(plugin)):
        found = lilv.lilv_port_get(plugin, lilv.lilv_plugin_get_port_by_index(plugin, index), designation)
        if found and lilv.lilv_node_as_uri(found).decode() == LV2_CORE + "enabled":
            symbol = lilv.lilv_port_get_symbol(plugin, lilv.lilv_plugin_get_port_by_index(plugin, index))
            designated.append(lilv.lilv_node_as_string(symbol).decode())
    by_designation = lilv.lilv_plugin_get_port_by_designation(
        plugin, lilv.lilv_new_uri(world, (LV2_CORE + "InputPort").encode()), lilv.lilv_new_uri(world, (LV2_CORE + "enabled").encode()))
    host_bypass = lilv.lilv_node_as_string(lilv.lilv_port_get_symbol(plugin, by_designation)).decode() if by_designation else None
    print(f"lv2:designation lv2:enabled on {designated}; lilv_plugin_get_port_by_designation (lv2:enabled): {host_bypass}")
    if designated != ["ONOFF"] or host_bypass != "ONOFF":
        failures.append(f"the ports designated lv2:enabled are {designated}, expected ONOFF alone")

    unit = lilv.lilv_port_get(plugin, port("LEVEL"), lilv.lilv_new_uri(world, (UNITS + "unit").encode()))
    level_unit = lilv.lilv_node_as_uri(unit).decode() if unit else None
    print(f"Output level: units:unit {level_unit}")
    if level_unit != UNITS + "db":
        failures.append(f"Output level's unit is {level_unit}, expected units:db")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
