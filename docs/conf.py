"""The documentation site: Sphinx, the furo theme, MyST for the Markdown pages.

The reference pages come from the docstrings of the installed package
(autodoc), the same text ``help()`` shows. Nothing is fetched while building.
"""

import nivra

project = "nivra"
release = version = nivra.__version__
copyright = "the nivra authors"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]

# Markdown: headings get anchors for links such as page.md#section.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]
# A fenced block's words after the language (``console background``) are for
# the example tests, not for the highlighter.
suppress_warnings = ["myst.strikethrough"]

autodoc_member_order = "bysource"
# Types go beside the parameters a docstring describes; the typed commands' own
# annotations are the loose run-time ones (their precise types are in the stubs).
autodoc_typehints = "description"
autodoc_typehints_description_target = "documented"
autodoc_default_options = {"members": True}
autoclass_content = "both"
napoleon_google_docstring = True
napoleon_numpy_docstring = False

html_theme = "furo"
html_title = f"nivra {release}"
html_static_path = ["_static"]
html_favicon = "_static/favicon.svg"
html_show_sourcelink = False
