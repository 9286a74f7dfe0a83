#!/bin/bash
# Stand-in for codesign. A bundle's seal is Contents/_CodeSignature/CodeResources: the signing
# team, then one line per file, link and directory of the bundle (content hash or link
# target), signed with the team's key (CodeSignature). Everything is sealed but those two
# files, so anything added under _CodeSignature after signing breaks the seal too. Keys live under the system root in
# var/db/codesign.standin/<team>.key|.pub; "--make-identity <team>" creates them.
#   codesign -s <team> [--force] [--deep] <bundle>
#   codesign --verify [--deep] [--strict] [-R=<requirement> | -R <requirement>] <bundle>
ROOT="${LUMAVANE_SYSTEM_ROOT:-}"
KEYS="$ROOT/var/db/codesign.standin"

manifest() {  # bundle team
    echo "team $2"
    (cd "$1" && find . -mindepth 1 \( -path ./Contents/_CodeSignature/CodeResources \
        -o -path ./Contents/_CodeSignature/CodeSignature \) -prune -o -printf '%y %p\n' | LC_ALL=C sort -k2) |
    while read -r kind path; do
        case "$kind" in
            f) echo "file $(sha256sum < "$1/$path" | cut -d' ' -f1) $path" ;;
            l) echo "link $(readlink "$1/$path") $path" ;;
            d) echo "dir $path" ;;
            *) echo "other $kind $path" ;;
        esac
    done
}

mode=""; team=""; requirement=""; bundle=""
while [ $# -gt 0 ]; do
    case "$1" in
        --make-identity) mode=identity; team="$2"; shift 2 ;;
        -s|--sign) mode=sign; team="$2"; shift 2 ;;
        -v|--verify) mode=verify; shift ;;
        -R=*) requirement="${1#-R=}"; shift ;;
        -R) requirement="$2"; shift 2 ;;
        --force|-f|--deep|--strict|--timestamp*|--options=*) shift ;;
        *) bundle="$1"; shift ;;
    esac
done

case "$mode" in
    identity)
        mkdir -p "$KEYS" && chmod 700 "$KEYS" || exit 1
        openssl genpkey -algorithm ed25519 -out "$KEYS/$team.key" 2>/dev/null &&
            openssl pkey -in "$KEYS/$team.key" -pubout -out "$KEYS/$team.pub" 2>/dev/null
        ;;
    sign)
        [ -f "$KEYS/$team.key" ] || { echo "$team: no identity found" >&2; exit 1; }
        [ -d "$bundle/Contents" ] || { echo "$bundle: bundle format unrecognized" >&2; exit 1; }
        mkdir -p "$bundle/Contents/_CodeSignature"
        manifest "$bundle" "$team" > "$bundle/Contents/_CodeSignature/CodeResources"
        openssl pkeyutl -sign -inkey "$KEYS/$team.key" -rawin \
            -in "$bundle/Contents/_CodeSignature/CodeResources" \
            -out "$bundle/Contents/_CodeSignature/CodeSignature" 2>/dev/null || exit 1
        echo "$bundle: signed bundle" >&2
        ;;
    verify)
        seal="$bundle/Contents/_CodeSignature"
        if [ ! -f "$seal/CodeResources" ] || [ ! -f "$seal/CodeSignature" ]; then
            echo "$bundle: code object is not signed at all" >&2
            exit 1
        fi
        signer=$(head -n 1 "$seal/CodeResources" | sed -n 's/^team //p')
        if [ ! -f "$KEYS/$signer.pub" ] || ! openssl pkeyutl -verify -pubin -inkey "$KEYS/$signer.pub" -rawin \
            -in "$seal/CodeResources" -sigfile "$seal/CodeSignature" >/dev/null 2>&1; then
            echo "$bundle: invalid signature (code or signature have been modified)" >&2
            exit 1
        fi
        if ! manifest "$bundle" "$signer" | cmp -s - "$seal/CodeResources"; then
            echo "$bundle: a sealed resource is missing or invalid" >&2
            exit 1
        fi
        if [ -n "$requirement" ]; then
            wanted=$(printf '%s' "$requirement" | sed -n 's/.*subject\.OU\] *= *"\{0,1\}\([A-Za-z0-9]*\)"\{0,1\}.*/\1/p')
            if [ -z "$wanted" ] || [ "$wanted" != "$signer" ]; then
                echo "$bundle: does not satisfy its designated Requirement" >&2
                echo "test-requirement: code failed to satisfy specified code requirement(s)" >&2
                exit 3
            fi
        fi
        echo "$bundle: valid on disk" >&2
        echo "$bundle: satisfies its Designated Requirement" >&2
        ;;
    *)
        echo "Usage: codesign -s identity path | codesign --verify [-R=requirement] path" >&2
        exit 1
        ;;
esac
