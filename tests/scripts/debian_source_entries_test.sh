#!/usr/bin/env bash
# scripts/debian-source-entries on sample apt configurations: its output must
# be exactly the expected deb-src entries, and apt itself must read it as
# source indices for the same URIs, suites and components as the input's
# deb entries of the release.
#   debian_source_entries_test.sh <repository root>
set -u
root=$1
script="$root/scripts/debian-source-entries"
cases="$root/tests/scripts/apt-sources"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail () {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}

# "uri suite component" of every index apt would fetch of the given kind.
targets () {
    local parts=$1 kind=$2
    apt-get indextargets --no-release-info \
        -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$parts" \
        --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' 2>&1 |
        awk -v kind="$kind" '$1 == kind && $2 !~ /^cdrom:/ { print $2, $3, $4 }' | sort -u
}

for case_dir in "$cases"/*/; do
    name=$(basename "$case_dir")
    inputs=()
    for file in "$case_dir"*; do
        case "$file" in */expected.sources) ;; *) inputs+=("$file") ;; esac
    done

    if ! "$script" --codename bookworm "${inputs[@]}" > "$work/$name.sources"; then
        fail "$name" "the script failed"
        continue
    fi
    if ! diff -u "$case_dir/expected.sources" "$work/$name.sources"; then
        fail "$name" "not the expected entries"
    fi

    # apt's own reading: one-line files go in as .list, deb822 as .sources.
    mkdir -p "$work/$name-in" "$work/$name-out"
    for file in "${inputs[@]}"; do
        cp "$file" "$work/$name-in/$(basename "$file" | sed 's/^sources\.list$/sources.list.list/')"
    done
    cp "$work/$name.sources" "$work/$name-out/derived.sources"
    targets "$work/$name-in" deb | grep -E "^[^ ]+ (bookworm|stable)[^ ]* " > "$work/$name.wanted"
    targets "$work/$name-out" deb-src > "$work/$name.derived"
    if [ ! -s "$work/$name.derived" ] || ! diff -u "$work/$name.wanted" "$work/$name.derived"; then
        fail "$name" "apt reads other source indices than the deb entries'"
    fi
done

# Without a release name every deb suite is taken.
printf 'deb http://mirror.lan.invalid/debian nodistro main\n' > "$work/any.list"
if ! "$script" --codename "" "$work/any.list" | grep -q "^Suites: nodistro$"; then
    fail "no release name" "the suite was left out"
fi

# Nothing to mirror: no output, no failure.
: > "$work/empty.list"
if ! out=$("$script" --codename bookworm "$work/empty.list") || [ -n "$out" ]; then
    fail "empty sources" "printed '$out'"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all cases passed"
