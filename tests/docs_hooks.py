"""MkDocs hooks (mkdocs.yml): the pages kept outside docs/ join the site under the links that
work on the repository too, and what mkdocs 1.4 lets through fails the strict build: a link
to a heading that does not exist (on a page or in the README), a README link to a missing
file, and a page left out of the navigation."""
import logging
import os
import pathlib
import posixpath
import re

from mkdocs.structure.files import File

log = logging.getLogger("mkdocs.hooks.docs_hooks")
REPO = pathlib.Path(__file__).resolve().parent.parent
# A page outside docs/, as the pages link it, and its place on the site.
OUTSIDE = {"../CHANGELOG.md": "changelog/", "../bench/results.md": "benchmark-results/"}
LINK = re.compile(r"\]\(([^)\s]+)\)")

headings = {}  # a page's source path -> the ids of its headings
fragment_links = []  # (the page that links, the page linked, the heading's id)


def on_files(files, config):
    for source, url in OUTSIDE.items():
        page = File(source, config["docs_dir"], config["site_dir"],
                    config["use_directory_urls"])
        page.dest_uri = url + "index.html"
        page.abs_dest_path = os.path.join(config["site_dir"], page.dest_uri)
        page.url = url
        files.append(page)
    return files


def on_nav(nav, config, files):
    listed = {page.file.src_path for page in nav.pages}
    for page in files.documentation_pages():
        if page.src_path not in listed:
            log.warning(f"{page.src_path} is not in the navigation (mkdocs.yml)")
    return nav


def local_links(markdown):
    """(path, fragment) of each link that is not to another site."""
    for target in LINK.findall(markdown):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        yield path, fragment


def on_page_markdown(markdown, page, config, files):
    here = page.file.src_path
    for path, fragment in local_links(markdown):
        if fragment and (not path or path.endswith(".md")):
            linked = posixpath.normpath(posixpath.join(posixpath.dirname(here), path)) \
                if path else here
            fragment_links.append((here, linked, fragment))
    return markdown


def heading_ids(items):
    for item in items:
        yield item.id
        yield from heading_ids(item.children)


def on_page_content(html, page, config, files):
    headings[page.file.src_path] = set(heading_ids(page.toc))
    return html


def on_post_build(config):
    for here, linked, fragment in fragment_links:
        if linked in headings and fragment not in headings[linked]:
            log.warning(f"{here} links to '{linked}#{fragment}': no such heading")
    readme = (REPO / "README.md").read_text()
    for path, fragment in local_links(readme):
        if not (REPO / path).exists():
            log.warning(f"README.md links to '{path}', which does not exist")
            continue
        as_page = posixpath.relpath(path, "docs")
        if fragment and fragment not in headings.get(as_page, ()):
            log.warning(f"README.md links to '{path}#{fragment}': no such heading")
