import os

import pytest

from support import EngineElements, helper_library, ondrel


@pytest.fixture(scope="session")
def engine():
    """Engine elements put into CyElement and CyBranch objects."""
    path, why_not = helper_library()
    if path is None:
        pytest.skip(why_not)
    return EngineElements(path)


@pytest.fixture(scope="session")
def module():
    return ondrel


@pytest.fixture
def nan_dumps_removed(capfd):
    """Removes, once the test is over, the files of variables that the AD library's NaN
    check wrote into TMPDIR and named in the log (`file_name = ...`)."""
    yield
    for line in capfd.readouterr().out.splitlines():
        if "file_name = " in line:
            path = line.split("file_name = ", 1)[1].strip()
            if os.path.isfile(path):
                os.remove(path)
