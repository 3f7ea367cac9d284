#!/bin/bash
# Recording fake of dockerd-rootless-setuptool.sh (see _fake_simple).
exec "${0%/*}/_fake_simple" dockerd-rootless-setuptool.sh "$@"
