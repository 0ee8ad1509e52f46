"""The LV2 bundle's version as hosts read it: through lilv, the library
jalv and Ardour load LV2 descriptions with (found beside jalv; skipped with
code 77 where it is not installed).

    lv2_publishes_its_version.py <bundle> <plug-in URI> <major.minor.patch>

LV2 has no major version (the URI stands for it), and minor version 0 or an
odd minor or micro version marks a development build. The release is
published as minor 2 * (100 * major + minor), micro 2 * patch, and its full
version as doap:release / doap:revision.
"""

import sys

import lilv_library

LV2 = "http://lv2plug.in/ns/lv2core#"
DOAP = "http://usefulinc.com/ns/doap#"


def main():
    bundle, uri, version = sys.argv[1:4]
    opened = lilv_library.open_plugin(bundle, uri)
    if isinstance(opened, int):
        return opened
    lilv, world, plugin = opened

    failures = []
    if not lilv.lilv_plugin_verify(plugin):
        failures.append("lilv finds the description invalid")

    def single_value(predicate):
        nodes = lilv.lilv_plugin_get_value(plugin, lilv.lilv_new_uri(world, predicate.encode()))
        if not nodes or lilv.lilv_nodes_size(nodes) != 1:
            failures.append(f"not exactly one {predicate}")
            return None
        return lilv.lilv_nodes_get_first(nodes)

    major, minor, patch = (int(part) for part in version.split("."))
    published = []
    for predicate, expected in [(LV2 + "minorVersion", 2 * (100 * major + minor)),
                                (LV2 + "microVersion", 2 * patch)]:
        node = single_value(predicate)
        if node is None:
            continue
        if not lilv.lilv_node_is_int(node):
            failures.append(f"{predicate} is not an integer")
            continue
        value = lilv.lilv_node_as_int(node)
        published.append(value)
        if value != expected:
            failures.append(f"{predicate} is {value}, expected {expected} for {version}")
        if value % 2 != 0:
            failures.append(f"{predicate} {value} is odd: hosts take it for a development build")

    if published and published[0] == 0:
        failures.append("minor version 0: hosts take it for an experimental plug-in")

    release = single_value(DOAP + "release")
    if release is not None:
        revisions = lilv.lilv_world_find_nodes(world, release, lilv.lilv_new_uri(world, (DOAP + "revision").encode()), None)
        revision = lilv.lilv_node_as_string(lilv.lilv_nodes_get_first(revisions)).decode() if revisions and lilv.lilv_nodes_size(revisions) == 1 else None
        if revision != version:
            failures.append(f"doap:revision is {revision!r}, expected {version!r}")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"lilv reads version {'.'.join(map(str, published))} (release {version})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
