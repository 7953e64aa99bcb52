"""python -m varnoth: the varnoth command line tool (see varnoth.cli)."""

if __name__ == "__main__":
    from .cli import main

    raise SystemExit(main())
