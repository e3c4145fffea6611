import os

import pytest

from support import EngineElements, ondrel


@pytest.fixture(scope="session")
def engine():
    """Engine elements put into CyElement and CyBranch objects."""
    path = os.environ.get("LFE_TEST_HELPERS")
    if path is None:
        pytest.skip("the test element library is not given (set LFE_TEST_HELPERS)")
    return EngineElements(path)


@pytest.fixture(scope="session")
def module():
    return ondrel

