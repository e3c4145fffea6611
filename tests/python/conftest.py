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

