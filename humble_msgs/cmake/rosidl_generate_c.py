"""Generates the C code of one ROS interface package with Debian's rosidl generators.

Run with Debian's own interpreter (/usr/bin/python3), where the rosidl modules live:

  rosidl_generate_c.py --package std_msgs --source-dir humble_msgs/std_msgs
      --output-dir build/humble_msgs/c --idl-dir build/humble_msgs/idl --stamp x.stamp
      msg/Header.msg msg/String.msg ...

Writes, under <output-dir>/<package>/, what rosidl_generator_c and
rosidl_typesupport_introspection_c write for each definition, their visibility
headers, and <package>__rosidl_typesupport_c.c: the handle getters of the
rosidl_typesupport_c naming that Debian lacks, forwarding to the introspection
handles. Files are rewritten only when their content changes, so an unchanged
definition recompiles nothing; the stamp file is touched on every run.
"""

import argparse
import multiprocessing
import os
import pathlib
import sys

from rosidl_adapter import convert_to_idl
import rosidl_adapter.msg
import rosidl_adapter.srv
import rosidl_generator_c
from rosidl_parser.definition import IdlLocator
from rosidl_parser.parser import parse_idl_file
from rosidl_pycommon import convert_camel_case_to_lower_case_underscore
from rosidl_pycommon import expand_template

SHARE = pathlib.Path('/usr/share')
C_TEMPLATES = SHARE / 'rosidl_generator_c' / 'resource'
INTROSPECTION_TEMPLATES = SHARE / 'rosidl_typesupport_introspection_c' / 'resource'


def write_if_changed(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text(encoding='utf-8') == content:
        return
    path.write_text(content, encoding='utf-8')


def configure(template, package):
    text = template.read_text(encoding='utf-8')
    return text.replace('@PROJECT_NAME_UPPER@', package.upper()).replace('@PROJECT_NAME@', package)


# Templates of each generator and the files they expand into (%s: the
# definition's name in lower case with underscores), as the generators' own
# generate_c functions map them.
GENERATORS = [
    (C_TEMPLATES, {
        'idl.h.em': '%s.h',
        'idl__functions.c.em': 'detail/%s__functions.c',
        'idl__functions.h.em': 'detail/%s__functions.h',
        'idl__struct.h.em': 'detail/%s__struct.h',
        'idl__type_support.h.em': 'detail/%s__type_support.h',
    }, rosidl_generator_c.prefix_with_bom_if_necessary),
    (INTROSPECTION_TEMPLATES, {
        'idl__rosidl_typesupport_introspection_c.h.em':
            'detail/%s__rosidl_typesupport_introspection_c.h',
        'idl__type_support.c.em': 'detail/%s__type_support.c',
    }, None),
]


def expand_one(job):
    """Parses one .idl once and expands the templates of both generators."""
    package, idl_dir, rel, output_dir = job
    rel_path = pathlib.PurePosixPath(rel)
    idl_file = parse_idl_file(IdlLocator(pathlib.Path(idl_dir), pathlib.Path(rel)))
    stem = convert_camel_case_to_lower_case_underscore(rel_path.stem)
    for templates, mapping, post_process in GENERATORS:
        for template, pattern in mapping.items():
            out = pathlib.Path(output_dir) / rel_path.parent / (pattern % stem)
            data = {
                'package_name': package,
                'interface_path': pathlib.Path(rel),
                'content': idl_file.content,
            }
            expand_template(template, data, str(out), minimum_timestamp=None,
                            template_basepath=templates,
                            post_process_callback=post_process)
    return rel


def shim_source(package, messages, services):
    lines = [
        '// Generated: rosidl_typesupport_c handle getters forwarding to the',
        '// introspection type supports.',
        '#include "rosidl_runtime_c/message_type_support_struct.h"',
        '#include "rosidl_runtime_c/service_type_support_struct.h"',
        '#include "rosidl_typesupport_interface/macros.h"',
        '',
        '#define TS_EXPORT __attribute__((visibility("default")))',
        '',
    ]
    for sub, name in messages:
        args = f'{package}, {sub}, {name}'
        lines += [
            'const rosidl_message_type_support_t *',
            f'ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, {args})(void);',
            'TS_EXPORT const rosidl_message_type_support_t *',
            f'ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_c, {args})(void);',
            'const rosidl_message_type_support_t *',
            f'ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_c, {args})(void) {{',
            f'  return ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_introspection_c, {args})();',
            '}',
            '',
        ]
    for name in services:
        args = f'{package}, srv, {name}'
        lines += [
            'const rosidl_service_type_support_t *',
            f'ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, {args})(void);',
            'TS_EXPORT const rosidl_service_type_support_t *',
            f'ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_c, {args})(void);',
            'const rosidl_service_type_support_t *',
            f'ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_c, {args})(void) {{',
            f'  return ROSIDL_TYPESUPPORT_INTERFACE__SERVICE_SYMBOL_NAME(rosidl_typesupport_introspection_c, {args})();',
            '}',
            '',
        ]
    return '\n'.join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--package', required=True)
    parser.add_argument('--source-dir', required=True, type=pathlib.Path)
    parser.add_argument('--output-dir', required=True, type=pathlib.Path)
    parser.add_argument('--idl-dir', required=True, type=pathlib.Path)
    parser.add_argument('--stamp', required=True, type=pathlib.Path)
    parser.add_argument('files', nargs='+')
    args = parser.parse_args(argv)

    # The adapter prints every file it reads and writes; keep the build quiet.
    # (Redirecting stdout is not possible: the template engine holds a proxy of it.)
    for module in (rosidl_adapter.msg, rosidl_adapter.srv):
        module.print = lambda *a, **k: None

    package = args.package
    source_dir = args.source_dir.resolve()
    idl_dir = (args.idl_dir / package).resolve()
    output_dir = (args.output_dir / package).resolve()

    idl_files = []
    messages = []
    services = []
    for rel in sorted(args.files):
        rel_path = pathlib.Path(rel)
        idl = convert_to_idl(source_dir, package, rel_path, idl_dir)
        idl_files.append(idl.relative_to(idl_dir).as_posix())
        if rel_path.suffix == '.msg':
            messages.append(('msg', rel_path.stem))
        else:
            services.append(rel_path.stem)
            messages.append(('srv', rel_path.stem + '_Request'))
            messages.append(('srv', rel_path.stem + '_Response'))

    # Template expansion dominates the run time; spread it over a few processes.
    jobs = [(package, str(idl_dir), rel, str(output_dir)) for rel in idl_files]
    workers = max(1, min(4, os.cpu_count() or 1, len(jobs)))
    if workers == 1:
        list(map(expand_one, jobs))
    else:
        with multiprocessing.get_context('fork').Pool(workers) as pool:
            pool.map(expand_one, jobs)

    write_if_changed(
        output_dir / 'msg' / 'rosidl_generator_c__visibility_control.h',
        configure(C_TEMPLATES / 'rosidl_generator_c__visibility_control.h.in', package))
    write_if_changed(
        output_dir / 'msg' / 'rosidl_typesupport_introspection_c__visibility_control.h',
        configure(INTROSPECTION_TEMPLATES /
                  'rosidl_typesupport_introspection_c__visibility_control.h.in', package))
    write_if_changed(output_dir / f'{package}__rosidl_typesupport_c.c',
                     shim_source(package, messages, services))

    args.stamp.parent.mkdir(parents=True, exist_ok=True)
    args.stamp.touch()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
