"""Helpers shared by the Python suites (tests/integration, tests/desktop, tests/windows, bench):
agente (the agent process, its log, fixtures and signature checks), site_local (the product's web
site over HTTPS), hospedeiro_sni (a tray host on the session bus) and desktop (X windows and
screenshots). Imported with the tests folder on the module path: PYTHONPATH=<source>/tests, as
CTest sets it. The C++ suites' shared headers sit beside them (comum/*.hpp)."""
