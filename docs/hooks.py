"""MkDocs hooks (mkdocs.yml): the pages kept outside docs/ join the site under the links that
work on the repository too (the README is the site's home page), and what mkdocs 1.4 lets
through fails the strict build: a link to a heading that does not exist, and a page left out
of the navigation."""
import logging
import os
import pathlib
import posixpath
import re

from mkdocs.structure.files import File

log = logging.getLogger("mkdocs.hooks.docs")
REPO = pathlib.Path(__file__).resolve().parent.parent
# A file outside docs/, as the pages link it, and its place on the site.
OUTSIDE = {"../CHANGELOG.md": "changelog/", "../bench/results.md": "benchmark-results/",
           "../bench/interpreters.md": "benchmark-free-threaded/",
           "../bench/chart.png": "bench/chart.png", "../bench/controls.png": "bench/controls.png"}
# The README, the home page, whose links are relative to the top of the repository, and the
# licence it links, a file that mkdocs takes for no file at all without a suffix: their place
# on the site, and in the repository.
HOME = {"index.md": "README.md", "LICENSE.txt": "LICENSE"}
LINK = re.compile(r"(\]\()([^)\s]+)(\))")

headings = {}  # a page's source path -> the ids of its headings
fragment_links = []  # (the page that links, the page linked, the heading's id)


def outside_file(source, url, config):
    page = File(source, config["docs_dir"], config["site_dir"], config["use_directory_urls"])
    page.dest_uri = url + "index.html" if url.endswith("/") else url
    page.abs_dest_path = os.path.join(config["site_dir"], page.dest_uri)
    page.url = url
    return page


def on_files(files, config):
    files.remove(files.get_file_from_path("hooks.py"))  # this file: no page of the site
    for source, url in OUTSIDE.items():
        files.append(outside_file(source, url, config))
    for on_site, in_repo in HOME.items():
        file = File(on_site, config["docs_dir"], config["site_dir"], config["use_directory_urls"])
        file.abs_src_path = str(REPO / in_repo)
        files.append(file)
    return files


def on_nav(nav, config, files):
    listed = {page.file.src_path for page in nav.pages}
    for page in files.documentation_pages():
        if page.src_path not in listed:
            log.warning(f"{page.src_path} is not in the navigation (mkdocs.yml)")
    return nav


def is_local(target):
    return not re.match(r"[a-z]+:", target) and not target.startswith("#")


def from_docs(target):
    """A README link as a page of docs/ spells it (docs/guide.md is guide.md), or, for a file
    that is no page, its place on the site."""
    on_site = {in_repo: site for site, in_repo in HOME.items()}
    path, hash_, fragment = target.partition("#")
    return on_site.get(path) or posixpath.relpath(path, "docs") + hash_ + fragment


def on_page_markdown(markdown, page, config, files):
    here = page.file.src_path
    if here == "index.md":
        markdown = LINK.sub(lambda m: m[1] + from_docs(m[2]) + m[3] if is_local(m[2]) else m[0],
                            markdown)
    for target in LINK.findall(markdown):
        path, _, fragment = target[1].partition("#")
        if fragment and not re.match(r"[a-z]+:", path) and (not path or path.endswith(".md")):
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
