"""The fixture writer behind scripts/make_fixture.py."""
