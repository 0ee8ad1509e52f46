"""Debian's lilv (the library jalv and Ardour read LV2 bundles with), loaded
with ctypes for the tests that read the bundle as those hosts do."""

import ctypes
import ctypes.util
import os


def load():
    """lilv's functions with their C types, or None where it is not installed."""
    name = ctypes.util.find_library("lilv-0")
    if name is None:
        return None
    lilv = ctypes.CDLL(name)
    pointer = ctypes.c_void_p
    for function, result, arguments in [
        ("lilv_world_new", pointer, []),
        ("lilv_world_load_all", None, [pointer]),
        ("lilv_world_get_all_plugins", pointer, [pointer]),
        ("lilv_new_uri", pointer, [pointer, ctypes.c_char_p]),
        ("lilv_plugins_get_by_uri", pointer, [pointer, pointer]),
        ("lilv_plugin_verify", ctypes.c_bool, [pointer]),
        ("lilv_plugin_get_value", pointer, [pointer, pointer]),
        ("lilv_nodes_get_first", pointer, [pointer]),
        ("lilv_nodes_size", ctypes.c_uint, [pointer]),
        ("lilv_node_is_int", ctypes.c_bool, [pointer]),
        ("lilv_node_as_int", ctypes.c_int, [pointer]),
        ("lilv_node_as_string", ctypes.c_char_p, [pointer]),
        ("lilv_world_find_nodes", pointer, [pointer, pointer, pointer, pointer]),
        ("lilv_new_string", pointer, [pointer, ctypes.c_char_p]),
        ("lilv_plugin_get_port_by_symbol", pointer, [pointer, pointer]),
        ("lilv_port_get_properties", pointer, [pointer, pointer]),
        ("lilv_port_get", pointer, [pointer, pointer, pointer]),
        ("lilv_port_get_scale_points", pointer, [pointer, pointer]),
        ("lilv_scale_points_begin", pointer, [pointer]),
        ("lilv_scale_points_get", pointer, [pointer, pointer]),
        ("lilv_scale_points_next", pointer, [pointer, pointer]),
        ("lilv_scale_points_is_end", ctypes.c_bool, [pointer, pointer]),
        ("lilv_scale_point_get_label", pointer, [pointer]),
        ("lilv_scale_point_get_value", pointer, [pointer]),
        ("lilv_nodes_begin", pointer, [pointer]),
        ("lilv_nodes_get", pointer, [pointer, pointer]),
        ("lilv_nodes_next", pointer, [pointer, pointer]),
        ("lilv_nodes_is_end", ctypes.c_bool, [pointer, pointer]),
        ("lilv_node_as_float", ctypes.c_float, [pointer]),
        ("lilv_node_as_uri", ctypes.c_char_p, [pointer]),
        ("lilv_plugin_get_num_ports", ctypes.c_uint32, [pointer]),
        ("lilv_plugin_get_port_by_index", pointer, [pointer, ctypes.c_uint32]),
        ("lilv_plugin_get_port_by_designation", pointer, [pointer, pointer, pointer]),
        ("lilv_port_get_symbol", pointer, [pointer, pointer]),
    ]:
        getattr(lilv, function).restype = result
        getattr(lilv, function).argtypes = arguments
    return lilv


def load_bundle(lilv, bundle, uri):
    """The lilv world holding the one bundle, and the plug-in in it (None if absent)."""
    # lilv reads every bundle on LV2_PATH: only this one.
    os.environ["LV2_PATH"] = os.path.dirname(os.path.abspath(bundle))
    world = lilv.lilv_world_new()
    lilv.lilv_world_load_all(world)
    plugin = lilv.lilv_plugins_get_by_uri(lilv.lilv_world_get_all_plugins(world), lilv.lilv_new_uri(world, uri.encode()))
    return world, plugin


def open_plugin(bundle, uri):
    """(lilv, world, plugin) for the plug-in in the bundle, or the exit code
    of a test that cannot read it: 77 (skipped) without lilv, 1 (failed)
    where lilv finds no such plug-in."""
    lilv = load_or_skip()
    if lilv is None:
        return 77
    world, plugin = load_bundle(lilv, bundle, uri)
    if not plugin:
        print(f"FAIL: lilv finds no {uri} in {bundle}")
        return 1
    return lilv, world, plugin


def load_or_skip():
    """lilv's functions, or None after saying why the test is skipped."""
    lilv = load()
    if lilv is None:
        print("skipped: liblilv-0 is not installed (scripts/setup --tests installs jalv, which brings it)")
    return lilv
